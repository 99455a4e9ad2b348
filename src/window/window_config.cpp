/*
 * Builds the shell settings for the two windows the program creates at start.
 */
#include "window/window_config.h"

namespace vz {

shell::WindowConfig main_window_config() {
  shell::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Vozelle";
  // Placed at 0,0 at 1 x 1 so the stub is shown and its page loads while it stays unnoticed;
  // show_main_window later adds decorations, sets 820 x 560 and centres it.
  main.position = shell::WindowConfig::Point{0, 0};
  main.width = 1;
  main.height = 1;
  main.resizable = true;
  main.maximizable = false;
  main.decorations = false;
  main.shadow = true;
  main.visible = true;
  main.focus = false;
  main.focusable = true;
  main.skip_taskbar = true;
  return main;
}

shell::WindowConfig overlay_window_config() {
  shell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = "overlay-visualizer.html";
  overlay.title = "Overlay";
  overlay.width = 440;
  overlay.height = 48;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.shadow = false;
  // Transparent and frameless, so only the page's own drawing shows.
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.visible = false;
  overlay.focus = true;
  overlay.focusable = false;
  overlay.skip_taskbar = true;
  return overlay;
}

}  // namespace vz
