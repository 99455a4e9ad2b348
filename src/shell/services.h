#pragma once
// The desktop services that components use, as small interfaces. The Qt shell implements them for
// the program; unit tests implement them with fakes.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"

namespace vz::shell {

// Events to the pages. Payloads travel as JSON text, keys in the order given.
class Events {
 public:
  virtual ~Events() = default;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
};

struct Monitor {
  std::int32_t x = 0, y = 0;           // physical pixels
  std::int32_t width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};
struct PhysicalSize {
  std::int32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalPoint {
  double x = 0, y = 0;
};

// Window operations by label ("main", "overlay"). An operation on a window that does not exist, and
// an operation that fails, does nothing. Implementations run every operation on the main thread,
// whichever thread asks.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void show_without_focus(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void center(std::string_view label) = 0;
  virtual void set_decorations(std::string_view label, bool on) = 0;
  virtual void set_inner_size(std::string_view label, int logical_width, int logical_height) = 0;
  // Moves the outer top-left corner, in physical desktop pixels.
  virtual void set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual std::optional<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual void set_ignore_mouse(std::string_view label, bool ignore) = 0;
  virtual bool is_visible(std::string_view label) = 0;
  virtual std::optional<std::vector<Monitor>> monitors() = 0;
  virtual std::optional<Monitor> current_monitor(std::string_view label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<PhysicalPoint> pointer_position() = 0;
  // "light" or "dark" from the window's palette; nothing when there is no such window.
  virtual std::optional<std::string> theme(std::string_view label) = 0;
};

// The code with which a quit asks for the program to start again from its folder once its exit
// steps have run (after an update was installed).
inline constexpr int kRestartExitCode = 75;

// The program's event loop. Ending it runs the program's exit steps, whoever ends it.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Callable from any thread; the loop ends once the calls queued before it have run.
  virtual void quit(int code) = 0;
};

// The system clipboard. A paste is a conversation with the application it goes to: that
// application fetches the text when it gets to it, which may be long after the keys arrived, so
// the clipboard also tells who is asking for its data.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text, or nothing when it holds no text (empty, an image, ...). Never waits
  // long for the application that holds it, and never on the main thread: an error when that
  // application does not answer in time.
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;
  // Makes the text the clipboard's content. An error when the system does not name this program
  // as the clipboard's owner afterwards.
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  // Whether the clipboard is still this program's and holds exactly `text`: nobody copied since.
  virtual bool holds(const std::string& text) = 0;
  // write_text(text), but only while holds(expected), in one step on the main thread; false, and
  // nothing written, when the clipboard has changed hands or content meanwhile.
  virtual std::expected<bool, std::string> replace_text(const std::string& expected,
                                                        const std::string& text) = 0;
  // The application that has the keyboard focus now, where keys go, named as the readers below
  // are; nothing when it cannot be told.
  virtual std::optional<std::uint64_t> focused_reader() = 0;
  // Until the returned handle is dropped, `on_read` runs on the main thread for every request of
  // another application for the clipboard's data (not for its list of formats or its time stamp)
  // while the clipboard is this program's, with the application that asks. The handle may be
  // dropped on any thread.
  virtual std::shared_ptr<void> watch_reads(std::function<void(std::uint64_t reader)> on_read) = 0;
};

// One JSON key-value store file. Every operation is atomic and may be called from any thread.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual bool has(const std::string& key) const = 0;
  virtual void set(const std::string& key, Json value) = 0;
  virtual bool erase(const std::string& key) = 0;
  virtual std::expected<void, std::string> save() = 0;
};

class StoreService {
 public:
  virtual ~StoreService() = default;
  // The store of a bare file name in the data folder; the same name gives the same store.
  virtual std::expected<std::shared_ptr<Store>, std::string> open(const std::string& name) = 0;
};

// What a companion child process reports, in order: its output lines, then its termination.
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Terminated };
  Kind kind;
  std::string line;              // Stdout/Stderr: one line without its line feed (raw bytes)
  std::optional<int> exit_code;  // Terminated: the exit code, none when killed by a signal
};

class Child {
 public:
  virtual ~Child() = default;
  virtual std::int64_t pid() const = 0;
  // Blocks for the next event; nothing once the stream has ended (after Terminated).
  virtual std::optional<ChildEvent> next_event() = 0;
  // Ends the child (SIGKILL); harmless when it has already ended.
  virtual void kill() = 0;
};

// Starts companion executables that sit beside the program's executable, by absolute path with an
// argument list (never through a shell).
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The absolute path that `program` would run, or why it cannot be found, so that callers can
  // tell a missing companion from one that fails to start.
  virtual std::expected<std::string, std::string> resolve(const std::string& program) {
    return program;
  }
  virtual std::expected<std::shared_ptr<Child>, std::string> spawn(
      const std::string& program, const std::vector<std::string>& args) = 0;
};

// Information message dialogs. show() returns at once; the dialog waits for the user without
// blocking anyone, and `on_closed` then runs on a task thread, told whether the confirming button
// ended it (every other ending, the dismissing button or a close without a button, counts as
// false). Texts are plain text, never markup.
struct MessageDialog {
  std::string title;
  std::string text;
  // Both set: a confirming and a dismissing button; neither: the single default button.
  std::optional<std::string> confirm;
  std::optional<std::string> dismiss;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show(MessageDialog dialog, std::function<void(bool confirmed)> on_closed) = 0;
};

}  // namespace vz::shell
