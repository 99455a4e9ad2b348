/*
 * Turns one recorded take into delivered text. run_transcription decodes the body, checks the
 * configured model, recognises the take with the warm server or the command-line tool, and sets
 * noise aside; otherwise it refines or translates, pastes or copies, and records history. Every
 * outside step goes through a TranscriptionServices value, so tests can swap the recognisers, AI
 * steps and paste, while the overlay, tray, event and history calls stay real. Every path after
 * the body is decoded returns the tray to idle.
 */
#include "transcription/transcription_command.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/app.h"
#include "core/tray_requests.h"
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
#include "window/windows.h"

namespace vz {
namespace {

constexpr const char* kTarget = "vozelle_lib::transcription";
constexpr const char* kLib = "vozelle_lib";

// A zero or negative span reads as 0, so it fits the unsigned timing fields.
std::uint64_t since(App& app, std::chrono::nanoseconds t0) {
  const std::int64_t d = shell::elapsed_ms(*app.clock, t0);
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

void tray_idle(App& app) {
  set_tray_state(app, 0);
}

}  // namespace

const TranscriptionServices& real_transcription_services() {
  // A function-local static, built on the first call and shared by every dictation. The server
  // entry looks up app.state->server at each call.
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
        return refinement::translate_text(text, c.targetLanguage, c.openrouterModel,
                                          c.openrouterApiKey);
      },
      [](App& app, const std::string& text) { return paste_text(app, text); },
  };
  return services;
}

// Any byte that is neither a tab nor printable ASCII rejects the whole value, e.g. a value
// containing "é" falls back to "transcribe". An empty value passes the check and is returned as it
// is.
std::string read_mode(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("mode");
  if (it == headers.end()) return "transcribe";
  for (unsigned char c : it->second)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return "transcribe";
  return it->second;
}

// A JSON array is checked element by element: [0, 255] becomes two bytes, while [1.5] fails as an
// invalid type and [256] as an invalid value.
std::expected<shell::Bytes, std::string> read_take(shell::Request::Payload body) {
  if (auto* raw = std::get_if<shell::Bytes>(&body)) return std::move(*raw);
  const Json& j = std::get<Json>(body);
  if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
  shell::Bytes out;
  out.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_number_integer() && !v.is_number_unsigned())
      return std::unexpected(invalid_type(v, "u8"));
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > 255) return std::unexpected(invalid_value(v, "u8"));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// Splits the glossary at newlines, commas and semicolons and drops pieces that are empty after
// trimming. For example, "gRPC, ;\nVozelle" yields "<trimmed prompt> gRPC, Vozelle."; with no
// terms the prompt is returned untrimmed.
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
    // Stops after a pass that removed nothing, e.g. " . hi . \n" becomes " hi " on the first pass
    // and "hi" on the second.
    if (t.size() == text.size()) return std::string(t);
    text = t;
  }
}

std::string_view nothing_kind() {
  return "nothing";
}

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

std::size_t count_words(std::string_view text) {
  return split_white_space(text).size();
}

// Both sides are lower-cased, so the marker "[ Silence ]" matches "[ silence ]". Dots and white
// space at the ends are stripped first, so "[silence] ." and a text of only dots both count as
// noise.
bool is_noise(std::string_view recognised) {
  const std::string candidate =
      refinement::to_lower(trim_whitespace_and_dots(trim_white_space(recognised)));
  if (candidate.empty()) return true;
  for (auto marker : NOISE_MARKERS)
    if (candidate == refinement::to_lower(marker)) return true;
  return false;
}

namespace {

// What every step of one dictation reads.
struct Dictation {
  App& app;
  const TranscriptionServices& services;
  const AppConfig config;
  const std::string mode;
  // test and translate are initialised from mode, which is declared above them; they must stay
  // below it.
  const bool test = mode == "test";
  const bool translate = mode == "translate";
  const std::chrono::nanoseconds t0 = app.clock->monotonic();
};

Json noise_result(const Dictation& d) {
  return Json{{"text", ""}, {"isNoise", true}, {"mode", d.mode}};
}

// A model name that is not one plain file name never reaches a path: it counts as missing.
bool model_installed(App& app, const std::string& model) {
  // The error_code overload keeps a filesystem failure from throwing; such a failure counts as not
  // installed.
  std::error_code ec;
  return is_plain_model_name(model) && std::filesystem::exists(model_file_path(app, model), ec);
}

// The warm server first, with the command-line tool as its fallback; or the tool alone.
TranscriptionServices::Text recognise(const Dictation& d, shell::Bytes take) {
  // Takes under 1000 bytes never reach a recogniser. report_recognition_failure looks for the
  // words "too small" to treat this failure as silence.
  if (take.size() < 1000)
    return std::unexpected(std::string("Audio file too small, likely silence"));
  const AppConfig& c = d.config;
  RecognitionRequest request{std::move(take), model_file_path(d.app, c.model), c.language,
                             build_whisper_prompt(c), c.voiceDetection};
  // With keepModelLoaded off, the tool runs alone and its error is final. Otherwise a server error
  // is logged and the same request goes to the tool.
  if (!c.keepModelLoaded) return d.services.cli(d.app, request);
  auto recognised = d.services.server(d.app, request);
  if (recognised) return recognised;
  log::warn(kTarget,
            "[whisper] server failed (" + recognised.error() + ") — falling back to whisper-cli");
  return d.services.cli(d.app, request);
}

std::expected<Json, std::string> report_recognition_failure(const Dictation& d,
                                                            const std::string& error) {
  // Silence is detected only by the "too small" text. It returns a noise result instead of an
  // error; every other failure is emitted with error set and returned as an error. Test dictations
  // get no overlay either way.
  const bool silence = error.find("too small") != std::string::npos;
  if (!d.test) {
    if (silence) {
      show_overlay(d.app, "nothing", Json::object(), 700);
    } else {
      show_overlay(d.app, "error", Json{{"message", "A transcrição falhou"}}, 2500);
    }
  }
  tray_idle(d.app);
  d.app.events->emit_all("transcription", Json{{"text", ""},
                                               {"message", error},
                                               {"error", !silence},
                                               {"isNoise", silence},
                                               {"mode", d.mode}});
  if (silence) return noise_result(d);
  return std::unexpected(error);
}

Json record_noise(const Dictation& d, double audio_secs, std::uint64_t stt) {
  show_overlay(d.app, "nothing", Json::object(), 700);
  // Noise is still kept in history, with empty texts and zero words, so the take's length and
  // recognition time are recorded.
  add_history_entry(d.app.state->history, d.app,
                    Entry{now_millis(d.app), "", "", std::string(nothing_kind()), 0, audio_secs,
                          stt, d.config.model},
                    d.config.historyDays);
  tray_idle(d.app);
  rebuild_tray_menu(d.app);
  d.app.events->emit_all("transcription", noise_result(d));
  return noise_result(d);
}

struct Rewritten {
  std::string text;
  std::optional<std::string> warning;  // a failed AI step: the text before it goes out instead
  std::string kind;
};

// Refinement, then translation in translate mode; either may fail and leave the text as it was.
Rewritten refine_and_translate(const Dictation& d, const std::string& text) {
  const AppConfig& c = d.config;
  // Starts as the recognised text with kind "local". A failed or empty step result leaves the text
  // unchanged, but only a failure sets a warning.
  Rewritten out{text, std::nullopt, "local"};
  if (c.refinementEnabled) {
    set_overlay_state(d.app, "refining", Json{{"provider", "OpenRouter"}});
    auto r = d.services.refine(text, c);
    if (!r) {
      log::warn(kLib, "[refine] failed: " + r.error());
      out.warning = "IA sem resposta · colado sem refinar";
    } else if (!r->empty()) {
      out.text = *r;
    }
  }
  if (d.translate) {
    set_overlay_state(d.app, "translating", Json{{"target", c.targetLanguage}});
    // Translation reads out.text, so it works on the refined text when refinement succeeded.
    auto t = d.services.translate(out.text, c);
    if (!t) {
      log::warn(kLib, "[translate] failed: " + t.error());
      out.warning = "Tradução falhou · colado o original";
    } else if (!t->empty()) {
      out.text = *t;
    }
  }
  // Any warning leaves kind as "local", whichever step produced it; a later failure's warning
  // replaces an earlier one.
  if (d.translate && !out.warning) {
    out.kind = "translated";
  } else if (c.refinementEnabled && !out.warning) {
    out.kind = "refined";
  }
  return out;
}

// Pasted, or only copied; the overlay says which really happened.
void deliver(const Dictation& d, const Rewritten& r, std::size_t words) {
  const auto delivered =
      d.config.autoPaste ? d.services.paste(d.app, r.text) : d.app.clipboard->write_text(r.text);
  if (!delivered) {
    log::warn(kLib, "[paste] " + delivered.error());
    // The text may or may not have reached the clipboard (Ctrl+V blocked, or the clipboard
    // refused); the user is told which.
    const bool copied = d.app.clipboard->holds(r.text);
    show_overlay(
        d.app, "error",
        Json{{"message", copied ? "Não colou · texto copiado" : "Não colou · texto não copiado"}},
        2500);
  } else if (r.warning) {
    show_overlay(d.app, "error", Json{{"message", *r.warning}}, 2500);
  } else {
    show_overlay(d.app, "pasted", Json{{"text", r.text}, {"words", words}}, 900);
  }
}

void log_timing(const Dictation& d, double audio_secs, std::uint64_t stt, std::uint64_t llm) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", audio_secs);
  log::info(kLib, std::string("[timing] audio=") + secs + "s stt=" + std::to_string(stt) +
                      "ms llm=" + std::to_string(llm) + "ms total=" +
                      std::to_string(since(d.app, d.t0)) + "ms model=" + d.config.model);
}

}  // namespace

std::expected<Json, std::string> run_transcription(
    App& app, shell::Request::Payload body, const std::map<std::string, std::string>& headers,
    const TranscriptionServices& services) {
  // The body is decoded before anything else; a malformed body returns its error before any
  // overlay or tray change.
  auto take = read_take(std::move(body));
  if (!take) return std::unexpected(take.error());
  const Dictation d{app, services, app.state->config.copy(), read_mode(headers)};

  // In test mode a missing model skips the overlay but still returns the error.
  if (!model_installed(app, d.config.model)) {
    const std::string message = "Modelo " + d.config.model + " não encontrado";
    if (!d.test) show_overlay(app, "error", Json{{"message", message}}, 2500);
    tray_idle(app);
    return std::unexpected(message);
  }
  // Counts the bytes after the 44-byte WAV header at 32000 bytes a second (16 kHz, 16-bit mono),
  // e.g. 32044 bytes give 1.0 s. A take shorter than the header counts as 0 s.
  const double audio_secs =
      take->size() < 44 ? 0.0 : static_cast<double>(take->size() - 44) / 32000.0;
  // An empty body is noise without touching a recogniser or history. A non-empty take under 1000
  // bytes instead fails in recognise and becomes noise through report_recognition_failure.
  if (take->empty()) {
    if (!d.test) show_overlay(app, "nothing", Json::object(), 700);
    tray_idle(app);
    return noise_result(d);
  }

  const auto recognised = recognise(d, std::move(*take));
  // Measured from t0, so stt also covers the model check and any server failure before the
  // fallback.
  const std::uint64_t stt = since(app, d.t0);
  if (!recognised) return report_recognition_failure(d, recognised.error());

  const std::string text = normalise_words(*recognised);
  const bool noise = is_noise(text);
  // Test mode returns the recognised text and its noise verdict, with no refinement, delivery,
  // history or events.
  if (d.test) {
    tray_idle(app);
    return Json{{"text", text}, {"isNoise", noise}, {"mode", d.mode}};
  }
  if (noise) return record_noise(d, audio_secs, stt);

  const auto t_llm = app.clock->monotonic();
  const Rewritten r = refine_and_translate(d, text);
  const std::uint64_t llm = d.config.refinementEnabled || d.translate ? since(app, t_llm) : 0;
  // Emitted before delivery; message is null unless an AI step failed.
  app.events->emit_all("transcription",
                       Json{{"text", r.text},
                            {"originalText", text},
                            {"translated", d.translate},
                            {"mode", d.mode},
                            {"message", r.warning ? Json(*r.warning) : Json(nullptr)},
                            {"error", r.warning.has_value()}});
  const std::size_t words = count_words(r.text);
  deliver(d, r, words);

  // Recorded whether or not delivery succeeded. Its duration covers the whole dictation so far,
  // unlike stt.
  add_history_entry(app.state->history, app,
                    Entry{now_millis(app), r.text, text, r.kind, words, audio_secs,
                          since(app, d.t0), d.config.model},
                    d.config.historyDays);
  tray_idle(app);
  rebuild_tray_menu(app);
  app.events->emit_all("history-changed", Json::object());
  log_timing(d, audio_secs, stt, llm);
  return Json{{"text", r.text},
              {"originalText", text},
              {"translated", d.translate},
              {"isNoise", false},
              {"mode", d.mode}};
}

}  // namespace vz
