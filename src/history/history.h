#pragma once
// The history of recent dictations: newest first, at most 200, kept in "history.json" unless the
// user keeps history for 0 days.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/entry.h"
#include "shell/json.h"

namespace vz {

using HistoryList = Guarded<std::vector<Entry>>;

inline constexpr std::size_t kHistoryCap = 200;
inline constexpr std::uint64_t kDayMs = 86'400'000;

Json entry_to_json(const Entry& e);
// Reads one stored entry: an object, or an array of its values in key order (`model` may be left
// off). An error names what made it unreadable.
std::expected<Entry, std::string> entry_from_json(const Json& v);
bool is_usable(const Entry& e);

void add_history_entry(HistoryList& list, App& app, Entry entry, std::uint32_t days);
void prune_history(HistoryList& list, App& app, std::uint32_t days);
void retain_recent_entries(HistoryList& list, std::uint64_t cutoff);
void save_history(HistoryList& list, App& app, std::uint32_t days);
void load_history(HistoryList& list, App& app, std::uint32_t days);
void clear_history_entries(HistoryList& list, App& app);
std::vector<Entry> history_snapshot(const HistoryList& list);
std::optional<std::string> last_history_text(const HistoryList& list);
std::vector<std::string> usable_history_texts(const std::vector<Entry>& entries, std::size_t n);
std::vector<std::string> recent_history_texts(const HistoryList& list, std::size_t n);

}  // namespace vz
