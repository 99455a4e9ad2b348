// Kept apart from the menu builder so tests of the components that ask for rebuilds can stand in
// for it.
#include "tray/tray.h"

namespace vz {

void rebuild_tray_menu(App& app) {
  // A program without a tray (a tool that reuses the components) has nothing to rebuild.
  if (!app.tray || !app.runtime) return;
  app.runtime->post_to_main([&app] { rebuild_tray_menu_now(app); });
}

}  // namespace vz
