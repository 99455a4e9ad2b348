#include "hotkey/hotkey.h"

namespace vz {
std::atomic<bool> HOTKEY_CAPTURE_ACTIVE{false};
}  // namespace vz
