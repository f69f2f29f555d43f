#!/usr/bin/env bash
# Runs a GTK test program on a virtual display with a window manager (openbox), so window
# states (minimized, full screen, above) are real.
#   run_with_wm.sh PROGRAM OUT_DIR [ARGS...]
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
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# shellcheck disable=SC2016
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # Wait until the window manager owns the screen.
  for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  "$@"
  rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc
' run_with_wm "$prog" "$@" 2>&1 | tee "$out/log.txt"
exit "${PIPESTATUS[0]}"
