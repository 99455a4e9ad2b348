// The paste's cost to the text in the target: from the clipboard write to the text in another
// application's field, for paste_text (the user's copy first read from another application, the
// restore armed on the target's reads) against a bare write and Ctrl+V with the same 80 ms wait,
// alternating, as medians and their ratio. The field is a Qt text field in a process of its own;
// the user's copy is held by xclip. Runs on the display in $DISPLAY.
//
//   bench_paste [--runs N]
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/app.h"
#include "paste/paste.h"
#include "platform/linux/x11_keys.h"
#include "shell/qt/shell.h"
#include "support/fakes.h"

namespace {

using namespace vz;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes when each write has taken the clipboard.
class TimedClipboard : public shell::Clipboard {
 public:
  explicit TimedClipboard(shell::Clipboard& real) : real_(real) {}
  std::expected<std::optional<std::string>, std::string> read_text() override {
    return real_.read_text();
  }
  std::expected<void, std::string> write_text(const std::string& text) override {
    auto r = real_.write_text(text);
    set = Clock::now();
    return r;
  }
  bool holds(const std::string& text) override { return real_.holds(text); }
  std::expected<bool, std::string> replace_text(const std::string& expected,
                                                const std::string& text) override {
    return real_.replace_text(expected, text);
  }
  std::optional<std::uint64_t> focused_reader() override { return real_.focused_reader(); }
  std::shared_ptr<void> watch_reads(std::function<void(std::uint64_t)> fn) override {
    return real_.watch_reads(std::move(fn));
  }
  Clock::time_point set;

 private:
  shell::Clipboard& real_;
};

// The field's lines, each with the time it arrived.
class Field {
 public:
  Field() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char program[] = VZ_BIN_DIR "/vz_textfield";
    char title[] = "vz-bench-paste";
    char* args[] = {program, title, nullptr};
    const bool started = ::posix_spawn(&pid_, program, &actions, nullptr, args, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      return;
    }
    out_ = ::fdopen(fds[0], "r");
    reader_ = std::thread([this] {
      char line[4096];
      while (out_ && std::fgets(line, sizeof line, out_)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        std::lock_guard lock(m_);
        lines_.push_back({Clock::now(), l});
      }
    });
  }
  ~Field() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_) std::fclose(out_);
  }
  // When the field first showed `text` after `since`.
  std::optional<Clock::time_point> shown(const std::string& text, Clock::time_point since) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(m_);
        for (const auto& [at, l] : lines_)
          if (at >= since && l == "text:" + text) return at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  bool ready() { return shown_line("ready"); }

 private:
  bool shown_line(const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(m_);
        for (const auto& [at, l] : lines_)
          if (l == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

int run_bench(App& app, TimedClipboard& clip, int runs) {
  Field field;
  if (!field.ready()) return 1;
  sh("xdotool windowfocus --sync $(xdotool search --sync --name '^vz-bench-paste$' | head -1)");
  std::vector<double> bare, paste, paste_call;
  for (int i = 0; i < runs * 2; ++i) {
    sh("xdotool key --clearmodifiers ctrl+a BackSpace");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string text = "texto " + std::to_string(i);
    const auto t0 = Clock::now();
    if (i % 2 == 0) {
      // The user's copy, held by another application, as the paste meets it.
      sh("printf 'antes' | xclip -selection clipboard -i -t UTF8_STRING");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto call = Clock::now();
      if (!paste_text(app, text)) return 1;
      auto at = field.shown(text, call);
      if (!at) return 1;
      paste.push_back(ms(clip.set, *at));
      paste_call.push_back(ms(call, *at));
      // Its restore done before the next run.
      for (int w = 0; w < 300 && !clip.holds("antes"); ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      if (!clip.write_text(text)) return 1;
      std::this_thread::sleep_for(kBeforeKeys);
      if (!send_ctrl_v(app)) return 1;
      auto at = field.shown(text, t0);
      if (!at) return 1;
      bare.push_back(ms(clip.set, *at));
    }
  }
  const double b = bench::median(bare), p = bench::median(paste);
  std::printf("%d runs each, medians\n", runs);
  std::printf("bare write and Ctrl+V, write to text in the field: %.1f ms\n", b);
  std::printf("paste_text, write to text in the field:             %.1f ms\n", p);
  std::printf("paste_text, call to text (reads the user's copy):   %.1f ms\n",
              bench::median(paste_call));
  std::printf("ratio paste / bare: %.3f\n", p / b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_paste needs an X display (DISPLAY)\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  shell::QtShell shell(argc, argv);
  test::FakeApp fake;
  TimedClipboard clip(shell.clipboard());
  platform::X11KeyInjector keys;
  App& app = fake.app;
  app.runtime = &shell.runtime();
  app.clipboard = &clip;
  app.ports.keys = &keys;
  int status = 1;
  shell.run(
      [&] { shell.runtime().spawn([&] { shell.quit(status = run_bench(app, clip, runs)); }); }, {});
  return status;
}
