#pragma once
// The desktop credential store through the Secret Service (libsecret).
#include <mutex>

#include "platform/ports.h"

namespace vz::platform {

// Secrets are stored in the default collection under the schema "app.vozelle.Secret", told apart
// by the attribute "name". Without a session bus (DBUS_SESSION_BUS_ADDRESS unset) every call
// answers an error at once, so no bus is ever launched for us. Secret values are never logged.
class SecretServiceSecrets final : public Secrets {
 public:
  std::expected<std::optional<std::string>, std::string> get(const std::string& name) override;
  std::expected<void, std::string> set(const std::string& name, const std::string& value) override;
  std::expected<void, std::string> erase(const std::string& name) override;

 private:
  std::mutex mutex_;  // one call at a time keeps libsecret's own connection simple
};

}  // namespace vz::platform
