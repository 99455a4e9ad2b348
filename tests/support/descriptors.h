#pragma once
// Descriptors of the kinds the program holds while it runs, opened without close-on-exec, and
// what a child reports it was given (tests/tools/fd_probe).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vz::test {

inline const std::filesystem::path kFdProbe = VZ_BIN_DIR "/vz_fd_probe";

// A log file open for writing, a listening TCP socket on loopback (as a DevTools listener), a
// connected socket pair (as Chromium's IPC channels), a shared-memory segment and a pipe: all
// inheritable, as a library that forgets close-on-exec leaves them.
class InheritableDescriptors {
 public:
  explicit InheritableDescriptors(const std::filesystem::path& log) {
    keep(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    const int listener = keep(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0)
      throw std::runtime_error("cannot listen on loopback");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("socketpair");
    keep(pair[0]);
    keep(pair[1]);
    keep(::memfd_create("vz-shared", 0));
    int pipe[2];
    if (::pipe(pipe) != 0) throw std::runtime_error("pipe");
    keep(pipe[0]);
    keep(pipe[1]);
  }
  ~InheritableDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
  const std::vector<int>& fds() const { return fds_; }

 private:
  int keep(int fd) {
    if (fd < 0) throw std::runtime_error("cannot open a descriptor");
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

// The probe's "N -> TARGET" lines as a map from descriptor to target.
inline std::map<int, std::string> read_fd_report(const std::string& text) {
  std::map<int, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow != std::string::npos) out[std::stoi(line.substr(0, arrow))] = line.substr(arrow + 4);
  }
  return out;
}

inline std::vector<int> descriptor_numbers(const std::map<int, std::string>& report) {
  std::vector<int> out;
  for (const auto& [fd, target] : report) out.push_back(fd);
  return out;
}

}  // namespace vz::test
