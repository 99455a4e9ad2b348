#include "tray/tray.h"

namespace vz {
// The tray arrives with its own component; until then the calls are accepted and do nothing.
void rebuild_tray_menu(App&) {}
void set_tray_state(App&, int) {}
}  // namespace vz
