#!/usr/bin/env bash
# Runs an in-app test on a virtual display with its own session bus (see xvfb_session.sh for
# the options); the program gets OUT_DIR as its first argument.
#   run_in_app.sh [--wm] [--white-root] PROGRAM OUT_DIR [ARGS...]
set -euo pipefail
options=()
while [ "${1:-}" = "--wm" ] || [ "${1:-}" = "--white-root" ]; do options+=("$1"); shift; done
prog="$1"
out="$2"
shift 2
exec "$(dirname "$0")/xvfb_session.sh" "${options[@]}" "$out" -- "$prog" "$out" "$@"
