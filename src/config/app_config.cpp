/*
 * Builds the default settings record and converts it to and from JSON by walking the shared field
 * list, so every form uses the same keys in the same order. Writing turns an absent optional text
 * into null. Reading is strict: it needs every field with its exact JSON type, and it answers the
 * first problem with a reader-style message. Microphones are read from either a two-element array
 * or an object with deviceId and label.
 */
#include "config/app_config.h"

#include <limits>
#include <type_traits>

#include "config/dotenv.h"
#include "config/fields.h"
#include "shell/json_errors.h"

namespace vz {
namespace {

// A JSON integer that fits in u32, or the reader's message.
std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
  // Unsigned integers are tested first, since a non-negative integer reports both kinds; a float
  // or any non-number gets the type error. For example, 4294967296 or -1 passes the type test but
  // fails the range, and both reach the value error below.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= static_cast<std::int64_t>(kMax)) return static_cast<std::uint32_t>(n);
  } else {
    return std::unexpected(invalid_type(v, "u32"));
  }
  return std::unexpected(invalid_value(v, "u32"));
}

}  // namespace

AppConfig default_config() {
  AppConfig c;
  c.hotkey = "CommandOrControl+Shift+Space";
  c.triggerMode = "toggle";
  c.language = "pt";
  c.prompt =
      "A frase pode conter termos técnicos em inglês, programação e desenvolvimento de software. "
      "Pontuação e formatação corretas.";
  c.autoPaste = true;
  c.model = "tiny";
  c.audioDevice = "default";
  c.selectedMicrophone = std::nullopt;
  c.autoLaunch = false;
  c.translateHotkey = "CommandOrControl+Shift+T";
  c.translateEnabled = true;
  c.targetLanguage = "en";
  // Both values come from config_env, so an environment value wins over the ".env" files; with
  // neither, the key defaults to empty.
  c.openrouterModel = config_env("OPENROUTER_MODEL").value_or("google/gemini-flash-1.5-8b");
  c.openrouterApiKey = config_env("OPENROUTER_API_KEY").value_or("");
  c.refinementEnabled = false;
  c.refinementGlossary = "";
  c.overlayPosition = "top-right";
  c.refinementLevel = "light";
  c.escCancels = true;
  c.sounds = false;
  c.muteWhileDictating = false;
  c.historyDays = 7;
  c.overlayShowText = true;
  c.overlayShowTimer = true;
  c.keepModelLoaded = true;
  c.voiceDetection = true;
  c.onboarded = false;
  return c;
}

std::expected<Json, std::string> app_config_to_value(const AppConfig& c) {
  Json out = Json::object();
  // Keys are written in field-list order, and an absent optional text becomes JSON null rather
  // than being left out.
  config_detail::for_each_field(c, [&](const char* key, const auto& field, auto) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
      out[key] = field ? Json(*field) : Json(nullptr);
    else
      out[key] = field;
  });
  return out;
}

void serialize_app_config(const AppConfig& c, std::string& out) {
  // Every field is valid UTF-8 when it arrives (from JSON or checked environment values); the
  // replacement only keeps a stray byte from turning into an exception.
  out += app_config_to_value(c)->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string app_config_to_json(const AppConfig& c) {
  std::string out;
  serialize_app_config(c, out);
  return out;
}

// Keys outside the field list are ignored; every listed key must be present, and the first failing
// field decides the error.
std::expected<AppConfig, std::string> read_app_config_map(const Json& object) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "struct AppConfig"));
  AppConfig c;
  std::string error;
  config_detail::for_each_field(c, [&](const char* key, auto& field, auto) {
    // for_each_field cannot stop early, so once an error is set each later field returns here.
    if (!error.empty()) return;
    auto it = object.find(key);
    if (it == object.end()) {
      error = std::string("missing field `") + key + "`";
      return;
    }
    const Json& v = *it;
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string())
        field = v.get<std::string>();
      else
        error = invalid_type(v, "a string");
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      // For an optional text, null clears it, while a number, say, is refused just as for a plain
      // string field.
      if (v.is_null())
        field = std::nullopt;
      else if (v.is_string())
        field = v.get<std::string>();
      else
        error = invalid_type(v, "a string");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean())
        field = v.get<bool>();
      else
        error = invalid_type(v, "a boolean");
    } else {
      // Any field type besides the four handled here fails to compile.
      static_assert(std::is_same_v<T, std::uint32_t>);
      if (auto n = read_u32(v))
        field = *n;
      else
        error = n.error();
    }
  });
  if (!error.empty()) return std::unexpected(error);
  return c;
}

std::expected<Microphone, std::string> read_microphone_map(const Json& value) {
  auto text = [](const Json& v) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  };
  if (value.is_array()) {
    constexpr std::string_view kWanted = "struct Microphone with 2 elements";
    Microphone m;
    std::string* parts[2] = {&m.deviceId, &m.label};
    // Array form: [deviceId, label]. A one-element array stops at i = 1 with "invalid length 1,
    // expected struct Microphone with 2 elements".
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= value.size())
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " +
                               std::string(kWanted));
      auto t = text(value[i]);
      if (!t) return std::unexpected(t.error());
      *parts[i] = std::move(*t);
    }
    // Extra elements are checked only after both texts, so [1, "a", "b"] reports the type of 1
    // rather than the length 3.
    if (value.size() > 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
    return m;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Microphone"));
  std::optional<std::string> device, label;
  // Members are checked in the order they come, as a streaming reader meets them.
  for (const auto& [key, v] : value.items()) {
    std::optional<std::string>* slot = key == "deviceId" ? &device
                                       : key == "label"  ? &label
                                                         : nullptr;
    // Members other than deviceId and label are skipped without a check.
    if (!slot) continue;
    auto t = text(v);
    if (!t) return std::unexpected(t.error());
    *slot = std::move(*t);
  }
  // When both are missing, deviceId is the one named.
  if (!device) return std::unexpected(std::string("missing field `deviceId`"));
  if (!label) return std::unexpected(std::string("missing field `label`"));
  return Microphone{std::move(*device), std::move(*label)};
}

}  // namespace vz
