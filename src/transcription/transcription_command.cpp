#include "transcription/transcription_command.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/app.h"
#include "history/history.h"
#include "models/models.h"
#include "paste/paste.h"
#include "refinement/refinement.h"
#include "refinement/unicode_text.h"
#include "shell/json_errors.h"
#include "shell/log.h"
#include "shell/unicode.h"
#include "transcription/cli.h"
#include "transcription/server.h"
#include "core/tray_requests.h"
#include "window/windows.h"

namespace vz {
namespace {

constexpr const char* kTarget = "vozelle_lib::transcription";
constexpr const char* kLib = "vozelle_lib";

std::uint64_t since(App& app, std::chrono::nanoseconds t0) {
  const std::int64_t d = shell::elapsed_ms(*app.clock, t0);
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

void tray_idle(App& app) { set_tray_state(app, 0); }

}  // namespace

const TranscriptionServices& real_transcription_services() {
  static const TranscriptionServices services{
      [](App& app, const RecognitionRequest& r) {
        return transcribe_with_server(*app.state->server, app, r);
      },
      [](App& app, const RecognitionRequest& r) { return run_whisper_cli(app, r); },
      [](const std::string& text, const AppConfig& c) {
        return refinement::refine_text(text, c.language, c.refinementGlossary, c.refinementLevel,
                           c.openrouterModel, c.openrouterApiKey);
      },
      [](const std::string& text, const AppConfig& c) {
        return refinement::translate_text(text, c.targetLanguage, c.openrouterModel, c.openrouterApiKey);
      },
      [](App& app, const std::string& text) { return paste_text(app, text); },
  };
  return services;
}

std::string read_mode(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("mode");
  if (it == headers.end()) return "transcribe";
  for (unsigned char c : it->second)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return "transcribe";
  return it->second;
}

std::expected<shell::Bytes, std::string> read_take(shell::Request::Payload body) {
  if (auto* raw = std::get_if<shell::Bytes>(&body)) return std::move(*raw);
  const Json& j = std::get<Json>(body);
  if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
  shell::Bytes out;
  out.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return std::unexpected(invalid_type(v, "u8"));
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > 255) return std::unexpected(invalid_value(v, "u8"));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string build_whisper_prompt(const AppConfig& config) {
  std::vector<std::string> terms;
  std::string piece;
  auto flush = [&] {
    auto t = trim_white_space(piece);
    if (!t.empty()) terms.emplace_back(t);
    piece.clear();
  };
  for (char c : config.refinementGlossary) {
    if (c == '\n' || c == ',' || c == ';') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  if (terms.empty()) return config.prompt;
  std::string joined;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) joined += ", ";
    joined += terms[i];
  }
  return std::string(trim_white_space(config.prompt)) + " " + joined + ".";
}

std::string trim_whitespace_and_dots(std::string_view text) {
  // Dots and white space may alternate at either end ("[silence] . \n"), so trim both until stable.
  for (;;) {
    auto t = trim_white_space(text);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.size() == text.size()) return std::string(t);
    text = t;
  }
}

std::string_view nothing_kind() { return "nothing"; }

std::uint64_t now_millis(App& app) {
  const std::int64_t w = app.clock->wall_ms();
  return w > 0 ? static_cast<std::uint64_t>(w) : 0;
}

std::string normalise_words(std::string_view text) {
  std::string out;
  for (auto w : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::size_t count_words(std::string_view text) { return split_white_space(text).size(); }

bool is_noise(std::string_view recognised) {
  const std::string candidate =
      refinement::to_lower(trim_whitespace_and_dots(trim_white_space(recognised)));
  if (candidate.empty()) return true;
  for (auto marker : NOISE_MARKERS)
    if (candidate == refinement::to_lower(marker)) return true;
  return false;
}

std::expected<Json, std::string> run_transcription(App& app, shell::Request::Payload body,
                                                   const std::map<std::string, std::string>& headers,
                                                   const TranscriptionServices& services) {
  auto take = read_take(std::move(body));
  if (!take) return std::unexpected(take.error());
  const std::string mode = read_mode(headers);
  const AppConfig config = app.state->config.copy();
  const bool test = mode == "test";
  const bool translate = mode == "translate";

  // A model name that is not one plain file name never reaches a path: it counts as missing.
  std::error_code ec;
  const bool model_found = is_plain_model_name(config.model) &&
                           std::filesystem::exists(model_file_path(app, config.model), ec);
  if (!model_found) {
    const std::string message = "Modelo " + config.model + " não encontrado";
    if (!test) show_overlay(app, "error", Json{{"message", message}}, 2500);
    tray_idle(app);
    return std::unexpected(message);
  }

  const auto t0 = app.clock->monotonic();
  const double audio_secs =
      take->size() < 44 ? 0.0 : static_cast<double>(take->size() - 44) / 32000.0;
  if (take->empty()) {
    if (!test) show_overlay(app, "nothing", Json::object(), 700);
    tray_idle(app);
    return Json{{"text", ""}, {"isNoise", true}, {"mode", mode}};
  }

  TranscriptionServices::Text recognised;
  if (take->size() < 1000) {
    recognised = std::unexpected(std::string("Audio file too small, likely silence"));
  } else {
    RecognitionRequest request{std::move(*take), model_file_path(app, config.model), config.language,
                               build_whisper_prompt(config), config.voiceDetection};
    if (config.keepModelLoaded) {
      recognised = services.server(app, request);
      if (!recognised) {
        log::warn(kTarget, "[whisper] server failed (" + recognised.error() +
                               ") — falling back to whisper-cli");
        recognised = services.cli(app, request);
      }
    } else {
      recognised = services.cli(app, request);
    }
  }
  const std::uint64_t stt = since(app, t0);

  if (!recognised) {
    const std::string& error = recognised.error();
    const bool silence = error.find("too small") != std::string::npos;
    if (!test) {
      if (silence) {
        show_overlay(app, "nothing", Json::object(), 700);
      } else {
        show_overlay(app, "error", Json{{"message", "A transcrição falhou"}}, 2500);
      }
    }
    tray_idle(app);
    app.events->emit_all("transcription", Json{{"text", ""},
                                               {"message", error},
                                               {"error", !silence},
                                               {"isNoise", silence},
                                               {"mode", mode}});
    if (silence) return Json{{"text", ""}, {"isNoise", true}, {"mode", mode}};
    return std::unexpected(error);
  }

  const std::string text = normalise_words(*recognised);
  const bool noise = is_noise(text);
  if (test) {
    tray_idle(app);
    return Json{{"text", text}, {"isNoise", noise}, {"mode", mode}};
  }
  if (noise) {
    show_overlay(app, "nothing", Json::object(), 700);
    add_history_entry(app.state->history, app,
                      Entry{now_millis(app), "", "", std::string(nothing_kind()), 0, audio_secs, stt,
                            config.model},
                      config.historyDays);
    tray_idle(app);
    rebuild_tray_menu(app);
    app.events->emit_all("transcription", Json{{"text", ""}, {"isNoise", true}, {"mode", mode}});
    return Json{{"text", ""}, {"isNoise", true}, {"mode", mode}};
  }

  const auto t_llm = app.clock->monotonic();
  std::optional<std::string> warning;
  std::string refined = text;
  if (config.refinementEnabled) {
    set_overlay_state(app, "refining", Json{{"provider", "OpenRouter"}});
    auto r = services.refine(text, config);
    if (!r) {
      log::warn(kLib, "[refine] failed: " + r.error());
      warning = "IA sem resposta · colado sem refinar";
    } else if (!r->empty()) {
      refined = *r;
    }
  }
  std::string final_text = refined;
  if (translate) {
    set_overlay_state(app, "translating", Json{{"target", config.targetLanguage}});
    auto t = services.translate(refined, config);
    if (!t) {
      log::warn(kLib, "[translate] failed: " + t.error());
      warning = "Tradução falhou · colado o original";
    } else if (!t->empty()) {
      final_text = *t;
    }
  }
  const std::uint64_t llm = config.refinementEnabled || translate ? since(app, t_llm) : 0;
  std::string kind = "local";
  if (translate && !warning) {
    kind = "translated";
  } else if (config.refinementEnabled) {
    kind = warning ? "local" : "refined";
  }

  app.events->emit_all("transcription",
                       Json{{"text", final_text},
                            {"originalText", text},
                            {"translated", translate},
                            {"mode", mode},
                            {"message", warning ? Json(*warning) : Json(nullptr)},
                            {"error", warning.has_value()}});
  const std::size_t words = count_words(final_text);

  std::expected<void, std::string> delivered;
  if (config.autoPaste) {
    delivered = services.paste(app, final_text);
  } else {
    delivered = app.clipboard->write_text(final_text);
  }
  if (!delivered) {
    log::warn(kLib, "[paste] " + delivered.error());
    // The text may or may not have reached the clipboard (Ctrl+V blocked, or the clipboard
    // refused); the user is told which.
    const bool copied = app.clipboard->holds(final_text);
    show_overlay(
        app, "error",
        Json{{"message", copied ? "Não colou · texto copiado" : "Não colou · texto não copiado"}},
        2500);
  } else if (warning) {
    show_overlay(app, "error", Json{{"message", *warning}}, 2500);
  } else {
    show_overlay(app, "pasted", Json{{"text", final_text}, {"words", words}}, 900);
  }

  add_history_entry(app.state->history, app,
                    Entry{now_millis(app), final_text, text, kind, words, audio_secs, since(app, t0),
                          config.model},
                    config.historyDays);
  tray_idle(app);
  rebuild_tray_menu(app);
  app.events->emit_all("history-changed", Json::object());

  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", audio_secs);
  log::info(kLib, std::string("[timing] audio=") + secs + "s stt=" + std::to_string(stt) +
                      "ms llm=" + std::to_string(llm) + "ms total=" + std::to_string(since(app, t0)) +
                      "ms model=" + config.model);
  return Json{{"text", final_text},
              {"originalText", text},
              {"translated", translate},
              {"isNoise", false},
              {"mode", mode}};
}

}  // namespace vz
