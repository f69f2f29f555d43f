#!/usr/bin/env bash
# Runs a command inside a headless KWin (Wayland with Xwayland, two virtual outputs) with its
# own session bus, where KWin answers its scripting and screenshot interfaces for real. The
# command's output goes to OUT_DIR/log.txt; its exit status is this script's.
#   kwin_session.sh OUT_DIR -- COMMAND [ARGS...]
#
# The installed kwin_wayland carries a file capability that a container refuses to run, so a
# copy of it runs from a scratch folder (same name).
set -euo pipefail
out="$1"
shift
if [ "${1:-}" != "--" ]; then
  echo "usage: kwin_session.sh OUT_DIR -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift
mkdir -p "$out"
out="$(cd "$out" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp /usr/bin/kwin_wayland "$scratch/kwin_wayland"
mkdir -m 700 "$scratch/run"
export XDG_RUNTIME_DIR="$scratch/run"
export HOME="$scratch"
export KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"

# KWin starts the session program once Xwayland is up and ends when it ends.
session="$scratch/session.sh"
{
  echo '#!/usr/bin/env bash'
  printf '%q ' "$@"
  echo "> '$out/log.txt' 2>&1"
  echo "echo \$? > '$scratch/status'"
} > "$session"
chmod +x "$session"
set +e
(cd "$scratch" && timeout 170 dbus-run-session -- ./kwin_wayland --virtual --xwayland --output-count 2 \
  --socket "wayland-pupilo-$$" --exit-with-session "$session") > "$out/kwin.log" 2>&1
set -e
cat "$out/log.txt" 2>/dev/null || true
if [ ! -s "$scratch/status" ]; then
  echo "kwin_session: the session did not run; see $out/kwin.log" >&2
  exit 1
fi
exit "$(cat "$scratch/status")"
