#include "paste/paste.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app.h"
#include "history/history.h"
#include "shell/log.h"

namespace vz {
namespace {

constexpr const char* kLib = "vozelle_lib";

// The restore that the last paste left to do.
struct PendingRestore {
  std::uint64_t paste = 0;
  shell::Clipboard* clipboard = nullptr;
  std::optional<std::string> saved;     // the user's text; none or empty: nothing to put back
  std::string ours;                     // what the paste put on the clipboard
  std::optional<std::uint64_t> target;  // the application the keys went to
  std::uint64_t reads = 0;              // its data requests so far
  bool due = false;
  std::shared_ptr<void> watch;
};

// One paste at a time, from reading the user's text to arming the restore, and the restore's
// own write: a paste never reads the clipboard while an earlier restore is writing it. Held only
// on task threads, so the main thread, which serves every clipboard call, never waits for it.
std::mutex g_paste;
// The pending restore. Taken briefly by the main thread (data requests), the timer thread and
// tasks; never held across a call into the clipboard.
std::mutex g_pending_mutex;
std::condition_variable g_restore_due;
std::optional<PendingRestore> g_pending;
std::uint64_t g_last_paste = 0;

void spawn_restore(App& app, std::uint64_t paste) {
  App* a = &app;
  app.runtime->spawn([a, paste] { restore_clipboard_task(*a, paste); });
}

// From a timer: the restore is due now, unless another data request came after the one that
// armed this timer (`reads`), which restarts the quiet time. Without `reads`: the limit.
void restore_due(App& app, std::uint64_t paste, std::optional<std::uint64_t> reads) {
  {
    std::lock_guard lock(g_pending_mutex);
    if (!g_pending || g_pending->paste != paste || g_pending->due) return;
    if (reads && g_pending->reads != *reads) return;
    g_pending->due = true;
  }
  g_restore_due.notify_all();
  spawn_restore(app, paste);
}

// On the main thread, for each data request while the clipboard is ours.
void on_clipboard_read(App& app, std::uint64_t paste, std::uint64_t reader) {
  std::uint64_t reads = 0;
  {
    std::lock_guard lock(g_pending_mutex);
    if (!g_pending || g_pending->paste != paste || g_pending->due) return;
    if (g_pending->target != reader) return;  // a clipboard manager, or another application
    reads = ++g_pending->reads;
  }
  App* a = &app;
  app.runtime->after(kQuietAfterRead, [a, paste, reads] { restore_due(*a, paste, reads); });
}

std::uint64_t arm_restore(App& app, std::optional<std::string> saved, const std::string& ours,
                          std::optional<std::uint64_t> target) {
  App* a = &app;
  std::uint64_t paste = 0;
  {
    std::lock_guard lock(g_pending_mutex);
    paste = ++g_last_paste;
  }
  auto watch = app.clipboard->watch_reads(
      [a, paste](std::uint64_t reader) { on_clipboard_read(*a, paste, reader); });
  {
    std::lock_guard lock(g_pending_mutex);
    g_pending = PendingRestore{paste, app.clipboard, std::move(saved), ours, target,
                               0,     false,         std::move(watch)};
  }
  app.runtime->after(kRestoreLimit, [a, paste] { restore_due(*a, paste, std::nullopt); });
  return paste;
}

std::optional<PendingRestore> take_pending(std::optional<std::uint64_t> paste = std::nullopt) {
  std::lock_guard lock(g_pending_mutex);
  if (!g_pending || (paste && g_pending->paste != *paste)) return std::nullopt;
  auto out = std::move(g_pending);
  g_pending.reset();
  return out;
}

// The earlier restore, when one is pending, once the earlier application has fetched its text:
// this paste carries its saved text over. Nothing to take over when the clipboard no longer
// holds the earlier text: the user copied since, and that copy is the one to keep (and to read).
std::optional<PendingRestore> take_over_restore(App& app) {
  std::string earlier;
  {
    std::lock_guard lock(g_pending_mutex);
    if (!g_pending) return std::nullopt;
    if (g_pending->clipboard != app.clipboard) {
      g_pending.reset();
    } else {
      earlier = g_pending->ours;
    }
  }
  if (earlier.empty() || !app.clipboard->holds(earlier)) {
    take_pending();
    return std::nullopt;
  }
  {
    // The limit's timer makes it due at the latest; the wait's own bound only guards against a
    // timer that never fires.
    std::unique_lock lock(g_pending_mutex);
    g_restore_due.wait_for(lock, kRestoreLimit + std::chrono::seconds(1),
                           [] { return !g_pending || g_pending->due; });
  }
  auto pending = take_pending();
  if (!pending || !app.clipboard->holds(pending->ours)) return std::nullopt;
  return pending;
}

// A paste that took a restore over and then could not write its own text hands it back: the
// clipboard still holds the earlier text, and the user's text still has to come back over it.
void hand_back_restore(App& app, PendingRestore earlier) {
  const std::uint64_t paste = earlier.paste;
  earlier.due = true;
  {
    std::lock_guard lock(g_pending_mutex);
    g_pending = std::move(earlier);
  }
  spawn_restore(app, paste);
}

std::optional<std::string> read_saved_text(App& app) {
  auto current = app.clipboard->read_text();
  if (!current) {
    log::warn(kLib, "[paste] the clipboard's text could not be read (" + current.error() +
                        "); the pasted text stays on the clipboard");
    return std::nullopt;
  }
  return std::move(*current);
}

}  // namespace

std::expected<void, std::string> paste_text(App& app, const std::string& text) {
  std::lock_guard paste_lock(g_paste);
  auto earlier = take_over_restore(app);
  std::optional<std::string> saved = earlier ? earlier->saved : read_saved_text(app);
  if (auto written = app.clipboard->write_text(text); !written) {
    if (earlier) hand_back_restore(app, std::move(*earlier));
    return std::unexpected("clipboard write failed: " + written.error());
  }
  std::this_thread::sleep_for(kBeforeKeys);
  const std::uint64_t paste =
      arm_restore(app, std::move(saved), text, app.clipboard->focused_reader());
  if (auto sent = send_ctrl_v(app); !sent) {
    take_pending(paste);  // the text stays on the clipboard for the user to paste by hand
    return sent;
  }
  return {};
}

std::expected<void, std::string> send_ctrl_v(App& app) {
  if (!app.ports.keys)
    return std::unexpected(std::string("Ctrl+V could not be sent (SendInput was blocked)"));
  return app.ports.keys->send_ctrl_v();
}

void restore_clipboard_task(App& app, std::uint64_t paste) {
  std::lock_guard paste_lock(g_paste);
  auto pending = take_pending(paste);
  if (!pending || !pending->saved || pending->saved->empty()) return;
  // false: the clipboard changed hands or content meanwhile, and stays as it is.
  if (auto put_back = app.clipboard->replace_text(pending->ours, *pending->saved); !put_back)
    log::warn(kLib,
              "[paste] the clipboard's earlier text could not be put back: " + put_back.error());
}

void paste_last_task(App& app, const std::string& text) {
  if (auto done = paste_text(app, text); !done)
    log::warn("vozelle_lib", "[paste-last] " + done.error());
}

void spawn_paste_last(App& app) {
  auto text = last_history_text(app.state->history);
  if (!text) return;
  App* a = &app;
  app.runtime->spawn([a, t = std::move(*text)] { paste_last_task(*a, t); });
}

}  // namespace vz
