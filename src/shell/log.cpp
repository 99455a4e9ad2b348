#include "shell/log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <system_error>

namespace vz::log {
namespace {

struct Sink {
  std::mutex m;
  std::shared_ptr<spdlog::logger> logger;
  std::function<void(std::string_view, std::string_view, std::string_view)> to_pages;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(const std::filesystem::path& log_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!log_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    std::filesystem::permissions(log_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // The log names files, models and errors of this user: owner-only, older files included.
    for (const auto& entry : std::filesystem::directory_iterator(log_dir, ec)) {
      std::error_code file_ec;
      if (entry.is_regular_file(file_ec) && !entry.is_symlink(file_ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms(0600),
                                     std::filesystem::perm_options::replace, file_ec);
    }
    spdlog::file_event_handlers owner_only;
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      ::fchmod(::fileno(file), 0600);
    };
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (log_dir / "vozelle.log").string(), 5 * 1024 * 1024, 3, false, owner_only));
    } catch (const spdlog::spdlog_ex&) {
      // Without a writable log folder the program still logs to standard output.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("vozelle", sinks.begin(), sinks.end());
  // The target and level word are part of the message (see write()).
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

// A record is one line wherever it goes, so a line break inside a message (an error page, a
// child's output) is written as "\n" or "\r" and the readers of the log can split at line feeds.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void write(spdlog::level::level_enum level, std::string_view word, std::string_view target,
           std::string_view raw_message) {
  std::shared_ptr<spdlog::logger> logger;
  std::function<void(std::string_view, std::string_view, std::string_view)> to_pages;
  {
    auto& s = sink();
    std::lock_guard lock(s.m);
    if (!s.logger) s.logger = make_logger({});
    logger = s.logger;
    to_pages = s.to_pages;
  }
  const std::string message = one_line(raw_message);
  std::string line;
  line.reserve(target.size() + message.size() + 12);
  line.append("[").append(target).append("] [").append(word).append("] ").append(message);
  logger->log(level, line);
  if (to_pages) to_pages(word, target, message);
}

}  // namespace

void info(std::string_view target, std::string_view message) {
  write(spdlog::level::info, "INFO", target, message);
}
void warn(std::string_view target, std::string_view message) {
  write(spdlog::level::warn, "WARN", target, message);
}
void error(std::string_view target, std::string_view message) {
  write(spdlog::level::err, "ERROR", target, message);
}

void init(const std::filesystem::path& log_dir,
          std::function<void(std::string_view, std::string_view, std::string_view)> to_pages) {
  auto logger = make_logger(log_dir);
  auto& s = sink();
  std::lock_guard lock(s.m);
  s.logger = std::move(logger);
  s.to_pages = std::move(to_pages);
}

void set_page_target(std::function<void(std::string_view, std::string_view, std::string_view)> fn) {
  auto& s = sink();
  std::lock_guard lock(s.m);
  s.to_pages = std::move(fn);
}

void flush() {
  auto& s = sink();
  std::lock_guard lock(s.m);
  if (s.logger) s.logger->flush();
}

}  // namespace vz::log
