#include "platform/linux/secrets.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace vz::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"app.vozelle.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::expected<void, std::string> bus_available() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return std::unexpected(std::string("no session bus is running"));
  return {};
}

// Takes the GError and gives its message as the error text.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceSecrets::get(
    const std::string& name) {
  if (auto b = bus_available(); !b) return std::unexpected(b.error());
  std::lock_guard lock(mutex_);
  GError* error = nullptr;
  gchar* value =
      secret_password_lookup_sync(schema(), nullptr, &error, "name", name.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error, "lookup failed"));
  if (!value) return std::optional<std::string>();
  std::optional<std::string> out(value);
  secret_password_free(value);  // wipes the copy libsecret held
  return out;
}

std::expected<void, std::string> SecretServiceSecrets::set(const std::string& name,
                                                           const std::string& value) {
  if (auto b = bus_available(); !b) return b;
  std::lock_guard lock(mutex_);
  GError* error = nullptr;
  const std::string label = "Vozelle: " + name;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                 nullptr, &error, "name", name.c_str(), nullptr);
  if (!ok || error) return std::unexpected(take_error(error, "storing failed"));
  return {};
}

std::expected<void, std::string> SecretServiceSecrets::erase(const std::string& name) {
  if (auto b = bus_available(); !b) return b;
  std::lock_guard lock(mutex_);
  GError* error = nullptr;
  // Clearing a secret that is not there is no failure: the result is the same.
  secret_password_clear_sync(schema(), nullptr, &error, "name", name.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error, "clearing failed"));
  return {};
}

}  // namespace vz::platform
