/*
 * Collects log records for tests: the constructor installs a page target that appends each record
 * under m, and the destructor clears the target with nullptr. Copies are deleted so that only one
 * object ever clears the target it set. Live captures should not overlap, since the last one
 * constructed takes over the target.
 */
#pragma once
// Keeps every log record while alive.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/log.h"

namespace vz::test {

class LogCapture {
 public:
  struct Record {
    std::string level, target, message;
  };
  LogCapture() {
    log::set_page_target(
        [this](std::string_view level, std::string_view target, std::string_view message) {
          std::lock_guard l(m);
          records.push_back({std::string(level), std::string(target), std::string(message)});
        });
  }
  ~LogCapture() { log::set_page_target(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The records of `target` whose message starts with `prefix`.
  std::vector<Record> with_target(std::string_view target, std::string_view prefix = {}) {
    std::lock_guard l(m);
    std::vector<Record> out;
    // An empty prefix matches every message, so the default returns all records of that target.
    for (auto& r : records)
      if (r.target == target && r.message.starts_with(prefix)) out.push_back(r);
    return out;
  }
  std::mutex m;
  std::vector<Record> records;
};

}  // namespace vz::test
