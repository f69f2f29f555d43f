#!/usr/bin/env bash
# Runs a command inside a real headless KWin (Wayland with Xwayland, two virtual outputs)
# with its own session bus and runtime folder. The command's output goes to OUT_DIR/log.txt
# and is printed at the end; KWin's own output to OUT_DIR/kwin.log.
#   kwin_session.sh OUT_DIR -- COMMAND [ARGS...]
set -euo pipefail
out="$1"
shift
if [ "${1:-}" != "--" ]; then
  echo "usage: kwin_session.sh OUT_DIR -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift
mkdir -p "$out"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# The installed binary carries a file capability that a container refuses to run.
cp /usr/bin/kwin_wayland "$scratch/kwin_wayland"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export HOME="$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1
# CI runs as root inside a container, where WebKit's bubblewrap sandbox cannot start.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"
unset DISPLAY WAYLAND_DISPLAY

# KWin starts the session program without arguments of ours, so a script holds them.
{
  echo '#!/usr/bin/env bash'
  printf '%q ' "$@"
  echo "> $(printf '%q' "$out/log.txt") 2>&1"
  echo "echo \$? > $(printf '%q' "$scratch/status")"
} > "$scratch/session.sh"
chmod +x "$scratch/session.sh"

set +e
dbus-run-session -- "$scratch/kwin_wayland" --virtual --xwayland --output-count 2 \
  --socket "wayland-lab-$$" --no-lockscreen --no-global-shortcuts --no-kactivities \
  --exit-with-session "$scratch/session.sh" >"$out/kwin.log" 2>&1
set -e
cat "$out/log.txt" 2>/dev/null || true
if [ ! -s "$scratch/status" ]; then
  echo "kwin_session: the command did not run to its end (see $out/kwin.log)" >&2
  exit 1
fi
exit "$(cat "$scratch/status")"
