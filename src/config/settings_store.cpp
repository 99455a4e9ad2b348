// The settings record against its store file "settings.json" and the credential store.
#include <atomic>
#include <limits>
#include <optional>
#include <type_traits>

#include "config/api_key.h"
#include "config/app_config.h"
#include "config/fields.h"
#include "core/app.h"
#include "core/fatal.h"
#include "shell/json_errors.h"
#include "shell/log.h"

namespace vz {
namespace {

using config_detail::LoadRule;

constexpr std::string_view kLogTarget = "vozelle_lib::config";
constexpr const char* kStoreName = "settings.json";

std::atomic<bool> g_key_warning_given{false};

// Never puts the key itself into the text.
void warn_key_in_file(const std::string& why) {
  if (g_key_warning_given.exchange(true)) return;
  log::warn(kLogTarget, "the credential store did not answer (" + why +
                            "); the OpenRouter API key is kept in settings.json, readable by "
                            "this user only");
}

std::expected<void, std::string> no_credential_store() {
  return std::unexpected(std::string("no credential store is available"));
}

// Sets `field` from the stored value when the key's load rule takes it; otherwise leaves it.
template <class T>
void apply_load_rule(const Json& v, T& field, LoadRule rule, bool store_has_hotkey) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    switch (rule) {
      case LoadRule::TriggerMode:
        field = s == "hold" ? "hold" : "toggle";
        break;
      case LoadRule::NonEmptyText:
        if (!s.empty()) field = s;
        break;
      case LoadRule::RefinementLevel:
        if (s == "light" || s == "rewrite") field = s;
        break;
      default:
        field = s;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean())
      field = v.get<bool>();
    else if (rule == LoadRule::Onboarded)
      field = store_has_hotkey;
  } else {
    static_assert(std::is_same_v<T, std::uint32_t>);
    // A value above the u32 range is refused rather than wrapped: 4294967303 must not become 7.
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= kMax)
      field = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= kMax)
      field = static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
}

// settings.json tells the next start what the user last did with the key, without holding the
// key itself while the credential store answers:
//   absent            never set: the default (the environment or a ".env") applies
//   null              set, and kept in the credential store
//   ""                cleared: it stays cleared, whatever the defaults say
//   any other string  set while the credential store did not answer
std::string resolve_api_key(App& app, shell::Store& store, const std::string& fallback) {
  platform::Secrets* secrets = app.ports.secrets;
  const auto filed = store.get(kApiKeyName);
  if (filed && filed->is_string()) {
    const auto key = filed->get<std::string>();
    if (key.empty()) {
      // Cleared while the credential store did not answer, it may still hold an older key.
      if (secrets) (void)secrets->erase(kApiKeyName);
      return key;
    }
    auto moved = secrets ? secrets->set(kApiKeyName, key) : no_credential_store();
    if (!moved) {
      warn_key_in_file(moved.error());
      return key;
    }
    store.set(kApiKeyName, nullptr);
    if (auto saved = store.save(); !saved)
      log::warn(kLogTarget,
                "the OpenRouter API key is in the credential store now, but "
                "settings.json still holds it: " +
                    saved.error());
    return key;
  }
  if (secrets) {
    auto stored = secrets->get(kApiKeyName);
    if (stored && *stored && !(*stored)->empty()) return **stored;
    if (!stored) log::info(kLogTarget, "credential store unavailable: " + stored.error());
  }
  // A key the user set is not replaced by a default while the credential store cannot give it.
  return filed && filed->is_null() ? std::string() : fallback;
}

std::expected<void, std::string> save_api_key(App& app, const Json& value) {
  const auto& key = value.get_ref<const std::string&>();
  platform::Secrets* secrets = app.ports.secrets;
  auto kept = !secrets      ? no_credential_store()
              : key.empty() ? secrets->erase(kApiKeyName)
                            : secrets->set(kApiKeyName, key);
  auto opened =
      app.stores ? app.stores->open(kStoreName) : std::unexpected(std::string("no store service"));
  if (!opened) return std::unexpected(opened.error());
  (*opened)->set(kApiKeyName, !key.empty() && kept ? Json(nullptr) : value);
  auto saved = (*opened)->save();
  // Said only once it is true: a saved store file is owner-only.
  if (saved && !key.empty() && !kept) warn_key_in_file(kept.error());
  return saved;
}

// What a value of the rule must be to load as it was stored, for the refusal of one that would not.
std::string_view loadable(LoadRule rule) {
  switch (rule) {
    case LoadRule::TriggerMode:
      return "\"toggle\" or \"hold\"";
    case LoadRule::RefinementLevel:
      return "\"light\" or \"rewrite\"";
    case LoadRule::NonEmptyText:
      return "a non-empty string";
    case LoadRule::Flag:
    case LoadRule::Onboarded:
      return "a boolean";
    case LoadRule::Days:
      return "u32";
    default:
      return "a string";
  }
}

}  // namespace

std::expected<void, std::string> check_loads_back(const std::string& key, const Json& value,
                                                  const AppConfig& read) {
  AppConfig loaded = default_config();
  std::optional<LoadRule> rule;
  config_detail::for_each_field(loaded, [&](const char* name, auto& field, LoadRule r) {
    if (name != key) return;
    rule = r;
    // The store holds `hotkey` once any change was saved; only a non-bool `onboarded` would ask.
    apply_load_rule(value, field, r, true);
  });
  if (!rule) return std::unexpected("unknown setting: " + key);
  const auto as_loaded = app_config_to_value(loaded);
  const auto as_read = app_config_to_value(read);
  if (as_loaded && as_read && (*as_loaded)[key] == (*as_read)[key]) return {};
  return std::unexpected(invalid_value(value, loadable(*rule)));
}

void rearm_api_key_warning() {
  g_key_warning_given = false;
}

AppConfig load_config(App& app) {
  auto opened =
      app.stores ? app.stores->open(kStoreName) : std::unexpected(std::string("no store service"));
  if (!opened) fatal("Failed to open store");
  shell::Store& store = **opened;
  AppConfig c = default_config();
  config_detail::for_each_field(c, [&](const char* key, auto& field, LoadRule rule) {
    auto v = store.get(key);
    // An absent `onboarded` still has its own rule; every other absent key keeps its default.
    if (!v && rule != LoadRule::Onboarded) return;
    apply_load_rule(v ? *v : Json(), field, rule, store.has("hotkey"));
  });
  c.openrouterApiKey = resolve_api_key(app, store, c.openrouterApiKey);
  return c;
}

std::expected<void, std::string> save_setting(App& app, const std::string& key, const Json& value) {
  if (key == kApiKeyName && value.is_string()) return save_api_key(app, value);
  auto opened =
      app.stores ? app.stores->open(kStoreName) : std::unexpected(std::string("no store service"));
  if (!opened) return std::unexpected(opened.error());
  (*opened)->set(key, value);
  return (*opened)->save();
}

}  // namespace vz
