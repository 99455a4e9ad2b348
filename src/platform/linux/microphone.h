#pragma once
// Linux desktops keep no per-program microphone consent for programs outside a sandbox: access
// is a matter of the sound server and device permissions, not of a privacy list the user edits.
// So there is never a recorded word, which reads as "the system does not control the microphone
// per program", and there is no privacy page to open.
#include "platform/ports.h"

namespace vz::platform {

class DesktopMicrophoneConsent final : public MicrophoneConsent {
 public:
  std::optional<std::string> value(Scope) override { return std::nullopt; }
  void open_settings() override {}
};

}  // namespace vz::platform
