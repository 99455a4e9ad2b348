#pragma once
// Delivering text into the focused application: the text goes on the clipboard, Ctrl+V follows,
// and the user's own clipboard text comes back once that application has fetched ours.
//
// The application reads the clipboard when its UI thread gets to the key, which may be long
// after the key arrived; a restore on a fixed timer would hand it the user's old text, or
// nothing at all (an application that asks with the key's time is refused an answer older than
// the clipboard's newest owner). So the restore waits for the focused application's own data
// requests, and then for kQuietAfterRead without another, or kRestoreLimit after Ctrl+V at most.
// It is skipped when the clipboard no longer holds our text: the user copied something meanwhile.
//
// Pastes run one at a time. A paste that starts while an earlier one's restore is pending waits
// for that earlier application to fetch its text, then takes the user's original text over, so
// that two pastes in a row deliver both texts and still give the user's own text back at the end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace vz {

struct App;

// Between the clipboard write and the keys: some applications follow a change of the
// clipboard's owner on their own schedule.
inline constexpr std::chrono::milliseconds kBeforeKeys{80};
inline constexpr std::chrono::milliseconds kQuietAfterRead{100};
inline constexpr std::chrono::milliseconds kRestoreLimit{1500};

// Returns once Ctrl+V is sent; the restore follows on its own. A text already on the clipboard
// that cannot be read (its application does not answer) is not waited for: the dictated text
// then stays on the clipboard, and the log says so.
std::expected<void, std::string> paste_text(App& app, const std::string& text);
std::expected<void, std::string> send_ctrl_v(App& app);
// Task body of the restore of the paste `paste`: puts the user's text back unless a later paste
// took it over or the clipboard changed hands meanwhile.
void restore_clipboard_task(App& app, std::uint64_t paste);
void paste_last_task(App& app, const std::string& text);
// Pastes the newest usable history text in the background; nothing when there is none.
void spawn_paste_last(App& app);

}  // namespace vz
