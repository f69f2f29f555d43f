#include "shell/top_layer.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

namespace pupilo::shell {

bool pin_to_top(GtkWindow* window, GdkMonitor* monitor, int gap, int width, int height) {
  // Also false on X11, where the library must not touch the window.
  if (gtk_layer_is_supported() == FALSE) return false;
  // A layer surface takes its size from the window's size request alone, and a web view
  // asks for none: at 0 x 0 the window was never drawn.
  gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, g_get_prgname());
  // The panels' layer: over normal windows, as a window kept above is.
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
  gtk_layer_set_monitor(window, monitor);
  // Anchored to the top edge alone: centred across the monitor at the window's own size.
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, gap);
  // Measured from the monitor's edge, not from below a top panel's reserved strip.
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  return true;
}

}  // namespace pupilo::shell
