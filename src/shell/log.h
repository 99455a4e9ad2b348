#pragma once
// Logging with one line per record: "<time> [<target>] [<LEVEL>] <message>". The sink writes to
// standard output, to a file in the log folder and to the pages.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vz::log {

void info(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message);
void error(std::string_view target, std::string_view message);

// Sets up the three targets. `log_dir` may be empty (no file target). `to_pages` receives
// (level word, target, message) for every record that passes the level filter.
void init(const std::filesystem::path& log_dir,
          std::function<void(std::string_view, std::string_view, std::string_view)> to_pages);
// Connects or disconnects the page target after init.
void set_page_target(std::function<void(std::string_view, std::string_view, std::string_view)> fn);
void flush();

// The message with its line feeds and carriage returns written as "\n" and "\r", as every record
// is: for lines that reach standard output beside the records without going through the sink.
std::string one_line(std::string_view message);

}  // namespace vz::log
