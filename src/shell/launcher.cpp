#include "shell/launcher.h"

#include "shell/child_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace vz::shell {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// What the Child handle and the thread that feeds it share.
struct Feed {
  std::mutex m;
  std::condition_variable cv;
  std::deque<ChildEvent> events;
  bool ended = false;
  // Once reaped, the pid may belong to another process: kill() must not signal it any more.
  bool reaped = false;
  pid_t pid = 0;

  void push(ChildEvent e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
};

class ProcessChild final : public Child {
 public:
  explicit ProcessChild(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}

  std::int64_t pid() const override { return feed_->pid; }

  std::optional<ChildEvent> next_event() override {
    std::unique_lock lock(feed_->m);
    feed_->cv.wait(lock, [&] { return !feed_->events.empty() || feed_->ended; });
    if (feed_->events.empty()) return std::nullopt;
    ChildEvent e = std::move(feed_->events.front());
    feed_->events.pop_front();
    return e;
  }

  void kill() override {
    std::lock_guard lock(feed_->m);
    if (!feed_->reaped) ::kill(feed_->pid, SIGKILL);
  }

 private:
  std::shared_ptr<Feed> feed_;
};

void split_lines(Feed& feed, ChildEvent::Kind kind, std::string& pending) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
    feed.push({kind, pending.substr(start, nl - start), std::nullopt});
  pending.erase(0, start);
}

// Reads both pipes until they close, then reaps the child and reports how it ended.
void pump(std::shared_ptr<Feed> feed, int out_fd, int err_fd) {
  struct Pipe {
    int fd;
    ChildEvent::Kind kind;
    std::string pending;
  };
  std::array<Pipe, 2> pipes{
      {{out_fd, ChildEvent::Kind::Stdout, {}}, {err_fd, ChildEvent::Kind::Stderr, {}}}};
  std::array<char, 65536> buf;
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<Pipe*, 2> which{};
    for (auto& p : pipes)
      if (p.fd >= 0) {
        fds[n] = {p.fd, POLLIN, 0};
        which[n++] = &p;
      }
    if (n == 0) break;
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Pipe& p = *which[i];
      ssize_t got = ::read(p.fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        p.pending.append(buf.data(), static_cast<std::size_t>(got));
        split_lines(*feed, p.kind, p.pending);
        continue;
      }
      if (!p.pending.empty()) feed->push({p.kind, std::move(p.pending), std::nullopt});
      ::close(p.fd);
      p.fd = -1;
    }
  }
  for (auto& p : pipes)
    if (p.fd >= 0) ::close(p.fd);

  // Wait without reaping first, so that kill() can still reach the child (a zombie at worst)
  // until the moment the pid is given back.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(feed->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  std::optional<int> code;
  {
    std::lock_guard lock(feed->m);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(feed->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    feed->reaped = true;
    if (r == feed->pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    feed->events.push_back({ChildEvent::Kind::Terminated, {}, code});
    feed->ended = true;
  }
  feed->cv.notify_all();
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessLauncher::ProcessLauncher(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::expected<std::string, std::string> ProcessLauncher::resolve(const std::string& program) {
  if (program.empty() || program == "." || program == ".." ||
      program.find('/') != std::string::npos)
    return std::unexpected("invalid program name: " + program);
  std::string path = (folder_ / program).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(path + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected(path + ": " + errno_text(errno));
  return path;
}

std::expected<std::shared_ptr<Child>, std::string> ProcessLauncher::spawn(
    const std::string& program, const std::vector<std::string>& args) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Sockets and files of ours opened without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(*path);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment();
  auto envp = pointers(env_texts);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(*path + ": " + errno_text(rc));
  }

  auto feed = std::make_shared<Feed>();
  feed->pid = pid;
  try {
    std::thread(pump, feed, out[0], err[0]).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    ::close(out[0]);
    ::close(err[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string("cannot watch the child: ") + e.what());
  }
  return std::make_shared<ProcessChild>(std::move(feed));
}

}  // namespace vz::shell
