#!/usr/bin/env bash
# Runs an in-app test on a virtual display with its own session bus (see xvfb_session.sh);
# the program gets OUT_DIR as its first argument.
#   run_in_app.sh [--wm] PROGRAM OUT_DIR [ARGS...]
set -euo pipefail
wm=()
if [ "${1:-}" = "--wm" ]; then wm=(--wm); shift; fi
prog="$1"
out="$2"
shift 2
exec "$(dirname "$0")/xvfb_session.sh" "${wm[@]}" "$out" -- "$prog" "$out" "$@"
