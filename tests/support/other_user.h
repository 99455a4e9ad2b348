#pragma once
// A second Unix user for tests of what other users of the machine can and cannot do. Made with
// useradd for the scope of one test (root only) and removed at its end.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vz::test {

// `text` as one word for /bin/sh.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class OtherUser {
 public:
  OtherUser() : name_("vzt" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_not_ = "only root can create a second user for this test";
      return;
    }
    // Other tests may be changing the user database at the same moment; useradd then fails on
    // its lock and is tried again.
    for (int attempt = 0; attempt < 40 && !made_; ++attempt) {
      made_ = quiet("useradd -M -s /usr/sbin/nologin " + name_) == 0;
      if (!made_) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!made_) why_not_ = "useradd " + name_ + " failed";
  }
  ~OtherUser() {
    if (!made_) return;
    for (int attempt = 0; attempt < 40 && quiet("userdel " + name_) != 0; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool made() const { return made_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& name() const { return name_; }

  // Runs the words as this user (no shell of theirs is involved); the exit status, -1 when it
  // could not be run.
  int run(const std::vector<std::string>& words) const {
    std::string cmd = "runuser -u " + name_ + " --";
    for (const auto& w : words) cmd += " " + shell_quoted(w);
    return status(quiet(cmd));
  }

 private:
  static int quiet(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  }
  static int status(int raw) { return raw == -1 || !WIFEXITED(raw) ? -1 : WEXITSTATUS(raw); }

  std::string name_;
  std::string why_not_;
  bool made_ = false;
};

}  // namespace vz::test
