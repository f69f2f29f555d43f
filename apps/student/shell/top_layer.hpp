#pragma once
// A window kept at the top of a monitor by the desktop itself: a layer surface, where the
// compositor offers them (KWin, wlroots desktops). Under Wayland a window's own position is
// ignored, so this is the only way a notice stays where it must.

#include <gtk/gtk.h>

namespace pupilo::shell {

// Makes `window`, not yet realized, a layer surface of `width` x `height` above normal
// windows, centred across `monitor` (the compositor's choice when null) `gap` px below its
// top edge, over any panel there and never taking the keyboard. False, and nothing changed,
// where the desktop has no layer surfaces (X11, or a Wayland compositor without them).
bool pin_to_top(GtkWindow* window, GdkMonitor* monitor, int gap, int width, int height);

}  // namespace pupilo::shell
