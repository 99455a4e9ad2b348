#pragma once
// The program's two windows as the shell creates them.
#include "shell/qt/shell.h"

namespace vz {

// "main" starts as a visible 1 x 1 frameless stub whose page loads at once (it keeps the
// microphone for every dictation); setup turns it into the hidden settings window.
shell::WindowConfig main_window_config();
// "overlay": a hidden, transparent, always-on-top strip that never takes the focus.
shell::WindowConfig overlay_window_config();

}  // namespace vz
