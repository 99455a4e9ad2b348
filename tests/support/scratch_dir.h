#pragma once
// A private temporary folder for a test, and whole-file reads and writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vz::test {

// Made by mkdtemp (so only its owner may enter it) and removed with everything in it at the end
// of the scope.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "vz-test") {
    std::string pattern = testing::TempDir() + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates the missing folders on the way; `executable` gives the file mode 0755.
inline void write_file(const std::filesystem::path& p, const std::string& text,
                       bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary) << text; }
  if (executable) ::chmod(p.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vz::test
