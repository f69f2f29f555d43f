#!/usr/bin/env bash
# Runs a GTK test program under a real headless KWin with virtual outputs, each with its own
# session bus and runtime folder: through Xwayland, or with --wayland on GTK's native Wayland
# backend, as a Plasma session starts GTK apps.
#   run_with_kwin.sh [--wayland] OUTPUTS OUT_DIR PROGRAM [ARGS...]
#
# The installed kwin_wayland carries a file capability that a container refuses to run, so
# a copy of it (keeping its name) runs from a scratch folder. KWin starts the program as its
# session and ends with it; the program's exit status comes back through a file.
set -euo pipefail
source "$(dirname "$0")/own_display_ns.sh"
backend=x11
if [ "${1:-}" = "--wayland" ]; then
  backend=wayland
  shift
fi
outputs="$1"
out="$2"
shift 2
kwin="$(command -v kwin_wayland || true)"
if [ -z "$kwin" ] || ! command -v Xwayland >/dev/null; then
  echo "run_with_kwin: kwin_wayland and Xwayland are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/run" "$scratch/bin"
cp "$kwin" "$scratch/bin/kwin_wayland"

export XDG_RUNTIME_DIR="$scratch/run"
export HOME="$scratch"
# ScreenShot2 answers without asking the user.
export KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1
source "$(dirname "$0")/web_view_env.sh"
export QT_QPA_PLATFORM=wayland
unset DISPLAY WAYLAND_DISPLAY

# The session: the program on the backend asked for (KWin gives it WAYLAND_DISPLAY and
# Xwayland's DISPLAY), its output kept, its status written last.
{
  printf '#!/usr/bin/env bash\nexport GDK_BACKEND=%q\n' "$backend"
  printf '%q ' "$@"
  printf '>%q 2>&1\necho $? >%q\n' "$out/log.txt" "$scratch/status"
} >"$scratch/session.sh"
chmod +x "$scratch/session.sh"

set +e
dbus-run-session -- "$scratch/bin/kwin_wayland" --virtual --xwayland --output-count "$outputs" \
  --socket "wayland-pupilo-$$" --no-lockscreen --no-global-shortcuts --no-kactivities \
  --exit-with-session "$scratch/session.sh" >"$out/kwin.log" 2>&1
kwin_status=$?
set -e
cat "$out/log.txt" 2>/dev/null || true
if [ ! -s "$scratch/status" ]; then
  echo "run_with_kwin: the program did not finish under KWin (KWin exit $kwin_status; see $out/kwin.log)" >&2
  tail -n 20 "$out/kwin.log" >&2 || true
  exit 1
fi
exit "$(cat "$scratch/status")"
