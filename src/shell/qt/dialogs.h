#pragma once
// Message dialogs as Qt message boxes (see shell::Dialogs).
#include <memory>

#include "shell/runtime.h"
#include "shell/services.h"

namespace vz::shell::detail {

std::unique_ptr<Dialogs> make_qt_dialogs(Runtime& runtime);

}  // namespace vz::shell::detail
