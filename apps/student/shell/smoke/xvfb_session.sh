#!/usr/bin/env bash
# Runs a command on a virtual display of its own, with its own session bus, optionally under
# a window manager (openbox) so window states (minimized, full screen, above) are real. The
# display's frame buffer is kept as an XWD file in $LAB_TEST_FBDIR for tests that look at
# the screen; the command's output also goes to OUT_DIR/log.txt. With --white-root
# the desktop behind the windows is white rather than black, so that a dark window that leaves
# part of the screen bare shows in the frame buffer.
#   xvfb_session.sh [--wm] [--white-root] OUT_DIR -- COMMAND [ARGS...]
#
# Xvfb picks a free display itself (-displayfd), so several of these tests can start at
# the same moment without racing for a display number.
set -euo pipefail
source "$(dirname "$0")/own_display_ns.sh"
wm=0
root=-br
while true; do
  case "${1:-}" in
    --wm) wm=1; shift ;;
    --white-root) root=-wr; shift ;;
    *) break ;;
  esac
done
out="$1"
shift
if [ "${1:-}" != "--" ]; then
  echo "usage: xvfb_session.sh [--wm] [--white-root] OUT_DIR -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift
mkdir -p "$out"
source "$(dirname "$0")/web_view_env.sh"
export GDK_BACKEND=x11
export XDG_RUNTIME_DIR="$(mktemp -d)"
export HOME="$XDG_RUNTIME_DIR"
export LAB_TEST_FBDIR="$XDG_RUNTIME_DIR/fb"
mkdir -p "$LAB_TEST_FBDIR"

xvfb_pid=""
wm_pid=""
cleanup() {
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; wait "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

# -noreset: a server resets when its last client leaves, and one that resets while xprop
# below checks for the window manager drops openbox as it connects.
Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$LAB_TEST_FBDIR" -nolisten tcp -noreset "$root" \
  3>"$XDG_RUNTIME_DIR/display" 2>"$out/xvfb.log" &
xvfb_pid=$!
# Bounded generously: on a busy machine Xvfb and openbox take a while to come up.
for _ in $(seq 600); do
  [ -s "$XDG_RUNTIME_DIR/display" ] && break
  sleep 0.1
done
if [ ! -s "$XDG_RUNTIME_DIR/display" ]; then
  echo "xvfb_session: Xvfb did not start" >&2
  cat "$out/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$XDG_RUNTIME_DIR/display")"

if [ "$wm" = 1 ]; then
  openbox --sm-disable >"$out/openbox.log" 2>&1 &
  wm_pid=$!
  # Wait until the window manager owns the screen: without it no window state is real, and
  # every check would wait out its time.
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    echo "xvfb_session: openbox did not take the screen on $DISPLAY" >&2
    cat "$out/openbox.log" >&2
    exit 1
  fi
fi

set +e
dbus-run-session -- "$@" 2>&1 | tee "$out/log.txt"
status="${PIPESTATUS[0]}"
set -e
exit "$status"
