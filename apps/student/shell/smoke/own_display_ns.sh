# Sourced first by the desktop test runners. X servers started at the same moment on this
# machine (another test's Xvfb, a headless KWin's Xwayland) pick their display numbers from
# what they see in /tmp and among the abstract sockets of their network namespace, and were
# seen taking the same one. So each runner re-runs itself, where the system allows it, in a
# mount and network namespace of its own with a private socket folder /tmp/.X11-unix and a
# private folder for the compiled keymaps. /tmp itself stays shared: the servers' lock files
# there (taken exclusively) keep their display numbers apart, and the checkout or the build
# may well live under /tmp.
if [ -z "${LAB_OWN_DISPLAY_NS:-}" ]; then
  if [ "$(id -u)" -eq 0 ] && unshare --mount --net true 2>/dev/null; then
    export LAB_OWN_DISPLAY_NS=1
    exec unshare --mount --net --propagation private "$0" "$@"
  fi
  echo "own_display_ns: no namespace of its own here; the display is shared with the machine" >&2
  export LAB_OWN_DISPLAY_NS=0
elif [ "$LAB_OWN_DISPLAY_NS" = 1 ] && [ -z "${LAB_OWN_DISPLAY_NS_READY:-}" ]; then
  mkdir -p -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  if [ -d /var/lib/xkb ]; then mount -t tmpfs tmpfs /var/lib/xkb; fi
  ip link set lo up 2>/dev/null || true
  export LAB_OWN_DISPLAY_NS_READY=1
fi
