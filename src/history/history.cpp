/*
 * Keeps the in-memory dictation history and its copy under the "entries" key of history.json.
 * Adding an entry puts it first, trims the list to the cap, drops entries older than the kept days
 * and saves. If any stored item cannot be read, the loader parks the whole stored value in a
 * process-wide slot. The next save or clear first writes that value to its own timestamped file,
 * and leaves history.json untouched until that write succeeds. Saves and clears share one lock and
 * take their snapshot inside it. With 0 days nothing is loaded or pruned, and a save removes the
 * entries key.
 */
#include "history/history.h"

#include <mutex>

#include "shell/json_errors.h"
#include "shell/log.h"

namespace vz {
namespace {

constexpr const char* kTarget = "vozelle_lib::history";
constexpr const char* kFile = "history.json";

// Saves run one at a time and each takes its snapshot inside the turn, so the file never ends
// with an older list than memory.
std::mutex& save_turn() {
  static std::mutex m;
  return m;
}

// Set when the stored list could not be read: it is kept aside before a save replaces it.
struct Unreadable {
  std::mutex m;
  std::optional<Json> stored;
};
Unreadable& unreadable() {
  static Unreadable u;
  return u;
}

// Accepts unsigned values and non-negative signed integers. A float such as 1.0 or a negative
// number fails, and the message starts with the key name.
std::expected<std::uint64_t, std::string> read_u64(const Json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::unexpected(std::string(key) + ": " + invalid_type(v, "u64"));
}

std::expected<std::string, std::string> read_text(const Json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(std::string(key) + ": " + invalid_type(v, "a string"));
}

// The unreadable list stays in memory until its copy is on disk; until then the main file, which
// still holds it, is not replaced. False while it is still waiting for a safe copy.
bool keep_unreadable_aside(App& app) {
  // Copies the parked value under its lock, so the file write below runs without holding that
  // lock.
  std::optional<Json> stored;
  {
    auto& u = unreadable();
    std::lock_guard lock(u.m);
    stored = u.stored;
  }
  if (!stored) return true;
  // The name carries the wall clock in ms. A clock of 12345 gives "history.unreadable-12345.json".
  const std::string name = "history.unreadable-" + std::to_string(app.clock->wall_ms()) + ".json";
  auto aside = app.stores->open(name);
  // Starts as the open error when the store could not be opened, so one check below covers both a
  // failed open and a failed save.
  std::expected<void, std::string> saved =
      aside ? std::expected<void, std::string>() : std::unexpected(aside.error());
  if (aside) {
    (*aside)->set("entries", *stored);
    saved = (*aside)->save();
  }
  if (!saved) {
    log::error(kTarget,
               "[history] the stored history could not be read and could not be kept "
               "aside (" +
                   saved.error() + "); history.json is left as it is");
    return false;
  }
  {
    auto& u = unreadable();
    std::lock_guard lock(u.m);
    // Cleared only after the copy is saved. On failure the value stays parked, so the next save or
    // clear tries again.
    u.stored.reset();
  }
  log::warn(kTarget, "[history] the stored history could not be read; it was kept in " + name);
  return true;
}

void save_or_log(shell::Store& store) {
  if (auto saved = store.save(); !saved)
    log::error(kTarget, "[history] could not save the history: " + saved.error());
}

}  // namespace

Json entry_to_json(const Entry& e) {
  return Json{{"at", e.at},
              {"text", e.text},
              {"original", e.original},
              {"kind", e.kind},
              {"words", e.words},
              {"audioSecs", e.audioSecs},
              {"latencyMs", e.latencyMs},
              {"model", e.model}};
}

std::expected<Entry, std::string> entry_from_json(const Json& v) {
  // An entry is an object of named values or, in the compact form, an array of the same values
  // in key order with `model` optional at the end.
  enum Key : std::size_t { At, Text, Original, Kind, Words, AudioSecs, LatencyMs, Model, Count };
  static constexpr const char* kKeys[Count] = {"at",    "text",      "original",  "kind",
                                               "words", "audioSecs", "latencyMs", "model"};
  const bool compact = v.is_array();
  if (!v.is_object() && !compact) return std::unexpected(invalid_type(v, "struct Entry"));
  // Model is 7 and Count is 8, so a compact array needs 7 or 8 values. With 7 values the model
  // stays empty.
  if (compact && (v.size() < Model || v.size() > Count))
    return std::unexpected("invalid length " + std::to_string(v.size()) +
                           ", expected struct Entry with 8 elements");
  auto field = [&](Key key) -> const Json* {
    // In the compact form the enum value is the array index, so only Model can be absent, and only
    // when the array has 7 values.
    if (compact) return key < v.size() ? &v[key] : nullptr;
    auto it = v.find(kKeys[key]);
    return it == v.end() ? nullptr : &*it;
  };
  auto missing = [](Key key) { return "missing field `" + std::string(kKeys[key]) + "`"; };
  Entry e;
  // Fields are checked in this order. The first missing or ill-typed one decides the error, and
  // any extra object keys are ignored.
  for (auto [key, out] :
       {std::pair{At, &e.at}, std::pair{Words, &e.words}, std::pair{LatencyMs, &e.latencyMs}}) {
    const Json* j = field(key);
    if (!j) return std::unexpected(missing(key));
    auto n = read_u64(*j, kKeys[key]);
    if (!n) return std::unexpected(n.error());
    *out = *n;
  }
  for (auto [key, out] :
       {std::pair{Text, &e.text}, std::pair{Original, &e.original}, std::pair{Kind, &e.kind}}) {
    const Json* j = field(key);
    if (!j) return std::unexpected(missing(key));
    auto t = read_text(*j, kKeys[key]);
    if (!t) return std::unexpected(t.error());
    *out = *t;
  }
  const Json* secs = field(AudioSecs);
  if (!secs) return std::unexpected(missing(AudioSecs));
  // Any JSON number is accepted here, integer or float.
  if (!secs->is_number()) return std::unexpected("audioSecs: " + invalid_type(*secs, "f64"));
  e.audioSecs = secs->get<double>();
  // An absent model leaves it empty, but a model that is present and not a string makes the whole
  // entry fail.
  if (const Json* model = field(Model)) {
    auto t = read_text(*model, "model");
    if (!t) return std::unexpected(t.error());
    e.model = *t;
  }
  return e;
}

bool is_usable(const Entry& e) {
  return e.kind != "nothing" && !e.text.empty();
}

void add_history_entry(HistoryList& list, App& app, Entry entry, std::uint32_t days) {
  list.with([&](std::vector<Entry>& v) {
    // Newest first. When the 201st entry goes in, resizing to the cap of 200 drops the oldest one.
    v.insert(v.begin(), std::move(entry));
    if (v.size() > kHistoryCap) v.resize(kHistoryCap);
  });
  // Prunes and saves on every add, under whatever `days` the caller passes. With 0 days the prune
  // does nothing and the save removes the entries key.
  prune_history(list, app, days);
  save_history(list, app, days);
}

void prune_history(HistoryList& list, App& app, std::uint32_t days) {
  if (days == 0) return;
  const std::int64_t wall = app.clock->wall_ms();
  // A negative wall clock counts as 0.
  const std::uint64_t now = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
  const std::uint64_t span = static_cast<std::uint64_t>(days) * kDayMs;
  // For 7 days the span is 604,800,000 ms, and entries older than now minus the span go. When now
  // is smaller than the span the cutoff is 0 and nothing is dropped. An entry exactly at the
  // cutoff is kept, because the comparison is strict.
  retain_recent_entries(list, now > span ? now - span : 0);
}

void retain_recent_entries(HistoryList& list, std::uint64_t cutoff) {
  list.with([&](std::vector<Entry>& v) {
    std::erase_if(v, [&](const Entry& e) { return e.at < cutoff; });
  });
}

void save_history(HistoryList& list, App& app, std::uint32_t days) {
  std::lock_guard turn(save_turn());
  auto store = app.stores->open(kFile);
  if (!store) {
    log::error(kTarget, "[history] could not save the history: " + store.error());
    return;
  }
  // The parked unreadable value must be on disk before its holder, history.json, is overwritten.
  if (!keep_unreadable_aside(app)) return;
  if (days != 0) {
    Json entries = Json::array();
    for (const auto& e : history_snapshot(list)) entries.push_back(entry_to_json(e));
    (*store)->set("entries", std::move(entries));
  } else {
    (*store)->erase("entries");
  }
  save_or_log(**store);
}

void load_history(HistoryList& list, App& app, std::uint32_t days) {
  // With 0 days the file is not read and the list keeps whatever it held.
  if (days == 0) return;
  auto store = app.stores->open(kFile);
  if (!store) return;
  std::vector<Entry> loaded;
  if (auto stored = (*store)->get("entries")) {
    // A non-array value or any bad item marks the whole stored list unreadable. Memory then starts
    // empty, and the stored value is parked for the next save.
    bool readable = stored->is_array();
    if (readable) {
      for (const auto& item : *stored) {
        auto e = entry_from_json(item);
        if (!e) {
          readable = false;
          break;
        }
        loaded.push_back(std::move(*e));
      }
    }
    if (!readable) {
      loaded.clear();
      auto& u = unreadable();
      std::lock_guard lock(u.m);
      u.stored = std::move(*stored);
    }
  }
  list.replace(std::move(loaded));
  // Applies the day limit to what was just loaded.
  prune_history(list, app, days);
}

void clear_history_entries(HistoryList& list, App& app) {
  // Memory is cleared before the save lock is taken. If the aside copy then fails, memory is empty
  // while the file still holds the entries.
  list.with([](std::vector<Entry>& v) { v.clear(); });
  std::lock_guard turn(save_turn());
  auto store = app.stores->open(kFile);
  if (!store) {
    log::error(kTarget, "[history] could not save the history: " + store.error());
    return;
  }
  if (!keep_unreadable_aside(app)) return;
  (*store)->erase("entries");
  save_or_log(**store);
}

std::vector<Entry> history_snapshot(const HistoryList& list) {
  return list.copy();
}

std::optional<std::string> last_history_text(const HistoryList& list) {
  // Scans from the front, so this returns the newest usable text.
  return list.with([](const std::vector<Entry>& v) -> std::optional<std::string> {
    for (const auto& e : v)
      if (is_usable(e)) return e.text;
    return std::nullopt;
  });
}

std::vector<std::string> usable_history_texts(const std::vector<Entry>& entries, std::size_t n) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Stops once n usable texts are collected, and skipped entries do not count. With n 0 the
    // result is empty.
    if (out.size() >= n) break;
    if (is_usable(e)) out.push_back(e.text);
  }
  return out;
}

std::vector<std::string> recent_history_texts(const HistoryList& list, std::size_t n) {
  return list.with([n](const std::vector<Entry>& v) { return usable_history_texts(v, n); });
}

}  // namespace vz
