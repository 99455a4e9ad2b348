/*
 * Helpers for the store tests: permission bits of a path, a folder's names in sorted order, and
 * capture of log warnings.
 */
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/log.h"
#include "support/scratch_dir.h"

namespace vz::test {

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat describes a link itself, not its target. 0xFFFF lies outside the 07777 mask, so a
  // missing path never equals an expected mode.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Sorted because directory_iterator gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects the warnings of the log while it lives.
class WarningLog {
 public:
  WarningLog() {
    log::set_page_target(
        [this](std::string_view level, std::string_view target, std::string_view m) {
          // Only WARN records are kept, as target, a space, then message.
          if (level != "WARN") return;
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(target) + " " + std::string(m));
        });
  }
  ~WarningLog() { log::set_page_target(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vz::test
