#!/usr/bin/env bash
# Runs an in-app test on a virtual display with its own session bus. The display's frame
# buffer is kept as an XWD file in $LAB_TEST_FBDIR for tests that look at the screen.
#   run_in_app.sh PROGRAM OUT_DIR [ARGS...]
#
# Xvfb picks a free display itself (-displayfd), so several of these tests can start at
# the same moment without racing for a display number.
set -euo pipefail
prog="$1"
out="$2"
shift 2
mkdir -p "$out"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1
# CI runs as root inside a container, where WebKit's bubblewrap sandbox cannot start.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1
# Sanitizer builds: caches that fontconfig and JavaScriptCore keep for the process's life.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"
export GDK_BACKEND=x11
export XDG_RUNTIME_DIR="$(mktemp -d)"
export HOME="$XDG_RUNTIME_DIR"
export LAB_TEST_FBDIR="$XDG_RUNTIME_DIR/fb"
mkdir -p "$LAB_TEST_FBDIR"

xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$LAB_TEST_FBDIR" -nolisten tcp \
  3>"$XDG_RUNTIME_DIR/display" 2>"$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$XDG_RUNTIME_DIR/display" ] && break
  sleep 0.1
done
if [ ! -s "$XDG_RUNTIME_DIR/display" ]; then
  echo "run_in_app: Xvfb did not start" >&2
  cat "$out/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$XDG_RUNTIME_DIR/display")"

set +e
dbus-run-session -- "$prog" "$out" "$@" 2>&1 | tee "$out/log.txt"
status="${PIPESTATUS[0]}"
set -e
exit "$status"
