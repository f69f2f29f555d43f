#!/usr/bin/env bash
# Runs a GTK test program on a virtual display with a window manager (openbox), so window
# states (minimized, full screen, above) are real (see xvfb_session.sh).
#   run_with_wm.sh PROGRAM OUT_DIR [ARGS...]
set -euo pipefail
prog="$1"
out="$2"
shift 2
exec "$(dirname "$0")/xvfb_session.sh" --wm "$out" -- "$prog" "$@"
