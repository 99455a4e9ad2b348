// The settings record against its store file "settings.json" and the credential store.
#include <atomic>
#include <limits>
#include <type_traits>

#include "config/api_key.h"
#include "config/app_config.h"
#include "config/fields.h"
#include "core/app.h"
#include "core/fatal.h"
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
void apply_load_rule(const Json& v, T& field, LoadRule rule, const shell::Store& store) {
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
      field = store.has("hotkey");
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

// The key as it is loaded. settings.json holds the key only when the credential store did not
// answer its last change, so a key found there, a cleared one included, is the newest word: the
// credential store is brought in line with it (and the file's copy removed), or, when it still
// does not answer, the file's value stands. Otherwise the credential store's key, else `by_rule`
// (the default).
std::string resolve_api_key(App& app, shell::Store& store, const std::string& by_rule) {
  platform::Secrets* secrets = app.ports.secrets;
  if (auto filed = store.get(kApiKeyName); filed && filed->is_string()) {
    const auto& key = filed->get_ref<const std::string&>();
    auto moved = !secrets      ? no_credential_store()
                 : key.empty() ? secrets->erase(kApiKeyName)
                               : secrets->set(kApiKeyName, key);
    if (!moved) {
      if (!key.empty()) warn_key_in_file(moved.error());
      return by_rule;
    }
    store.erase(kApiKeyName);
    if (auto saved = store.save(); !saved)
      log::warn(kLogTarget,
                "the OpenRouter API key is in the credential store now, but "
                "settings.json still holds it: " +
                    saved.error());
  }
  if (secrets) {
    auto stored = secrets->get(kApiKeyName);
    if (stored && *stored && !(*stored)->empty()) return **stored;
    if (!stored) log::info(kLogTarget, "credential store unavailable: " + stored.error());
  }
  return by_rule;
}

std::expected<void, std::string> save_api_key(App& app, const Json& value) {
  const auto& key = value.get_ref<const std::string&>();
  platform::Secrets* secrets = app.ports.secrets;
  auto kept = !secrets      ? no_credential_store()
              : key.empty() ? secrets->erase(kApiKeyName)
                            : secrets->set(kApiKeyName, key);
  auto opened =
      app.stores ? app.stores->open(kStoreName) : std::unexpected(std::string("no store service"));
  if (kept) {
    // A copy left in the file by an earlier fallback would come back at the next start.
    if (opened && (*opened)->erase(kApiKeyName)) return (*opened)->save();
    return {};
  }
  if (!opened) return std::unexpected(opened.error());
  (*opened)->set(kApiKeyName, value);
  auto saved = (*opened)->save();
  // Said only once it is true: a saved store file is owner-only.
  if (saved && !key.empty()) warn_key_in_file(kept.error());
  return saved;
}

}  // namespace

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
    apply_load_rule(v ? *v : Json(), field, rule, store);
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
