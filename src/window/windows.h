#pragma once
// The settings window and the overlay strip.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"
#include "shell/services.h"

namespace vz {

struct App;

// Bumped by every overlay state change and every hide; a delayed hide only acts if it is unchanged.
extern std::atomic<std::uint64_t> OVERLAY_GENERATION;

void show_main_window(App& app, std::optional<std::string> pane);
// Sends a state to the overlay page; returns the generation this change produced.
std::uint64_t set_overlay_state(App& app, std::string_view state, const Json& data);
void position_overlay(App& app);
void show_overlay(App& app, std::string_view state, const Json& data, std::uint64_t hide_after_ms);
void hide_overlay(App& app);
// Schedules the hide on the task runtime and returns at once.
void hide_overlay_later(App& app, std::uint64_t ms, std::uint64_t generation);

// Where the overlay's outer top-left corner goes on a monitor for an anchor text.
shell::PhysicalPosition overlay_point(std::string_view anchor, const shell::Monitor& monitor,
                                  shell::PhysicalSize outer);
// The monitor for the overlay: the one under the pointer, else the one holding the overlay now,
// else the primary one.
std::optional<shell::Monitor> overlay_monitor(const std::optional<shell::PhysicalPoint>& pointer,
                                              const std::vector<shell::Monitor>& monitors,
                                              const std::optional<shell::Monitor>& current,
                                              const std::optional<shell::Monitor>& primary);

}  // namespace vz
