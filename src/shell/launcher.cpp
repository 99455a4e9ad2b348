#include "shell/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/child_env.h"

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

// Everything the child needs, made before the fork: after it only async-signal-safe calls run.
struct Start {
  std::string path;
  std::vector<std::string> argv_texts, env_texts;
  std::vector<char*> argv, envp;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int status[2] = {-1, -1};  // exec failure: the child writes its errno here
  pid_t parent = 0;

  ~Start() {
    for (int* fds : {out, err, status})
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
  }
};

constexpr std::array kDefaultSignals = {SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGCHLD,
                                        SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU};

[[noreturn]] void child_failed(const Start& s, int err) {
  [[maybe_unused]] ssize_t n = ::write(s.status[1], &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_child(Start& s) {
  // Ends this child whenever the thread that started it ends, which is never before the child
  // has been reaped; and if our process died before this took hold, nobody would ever end it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(s, errno);
  if (::getppid() != s.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) child_failed(s, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) child_failed(s, errno);
  for (auto [fd, target] : {std::pair{in, 0}, {s.out[1], 1}, {s.err[1], 2}}) {
    const int r = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (r < 0) child_failed(s, errno);
  }
  // Sockets and files of ours opened without close-on-exec must not leak into the child; a kernel
  // that cannot mark them all gets no child rather than one that holds them.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_failed(s, errno);
  ::execve(s.path.c_str(), s.argv.data(), s.envp.data());
  child_failed(s, errno);
}

// Forks and executes; the pid, or the error text of the fork or the exec.
std::expected<pid_t, std::string> start_child(Start& s) {
  sigset_t all, old;
  sigfillset(&all);
  // No handler of ours may run in the child before its dispositions are reset.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(s);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(s.path + ": " + errno_text(fork_err));

  for (int* fd : {&s.out[1], &s.err[1], &s.status[1]}) {
    ::close(*fd);
    *fd = -1;
  }
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(s.status[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(s.path + ": " + errno_text(exec_err));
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

  auto s = std::make_shared<Start>();
  s->path = *path;
  s->argv_texts.reserve(args.size() + 1);
  s->argv_texts.push_back(*path);
  s->argv_texts.insert(s->argv_texts.end(), args.begin(), args.end());
  s->argv = pointers(s->argv_texts);
  s->env_texts = child_environment();
  s->envp = pointers(s->env_texts);
  s->parent = ::getpid();
  for (int* fds : {s->out, s->err, s->status})
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));

  // A child's parent-death signal follows the thread that forked it, not the process. So the
  // thread that forks is the one that then feeds and reaps the child: it ends only after the
  // child has, and it ends with the process however the process ends.
  auto feed = std::make_shared<Feed>();
  std::promise<std::expected<pid_t, std::string>> started;
  auto outcome = started.get_future();
  try {
    std::thread([s, feed, started = std::move(started)]() mutable {
      auto pid = start_child(*s);
      if (!pid) {
        started.set_value(std::move(pid));
        return;
      }
      feed->pid = *pid;
      const int out = std::exchange(s->out[0], -1), err = std::exchange(s->err[0], -1);
      s.reset();
      started.set_value(*pid);
      pump(std::move(feed), out, err);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot watch the child: ") + e.what());
  }
  auto pid = outcome.get();
  if (!pid) return std::unexpected(pid.error());
  return std::make_shared<ProcessChild>(std::move(feed));
}

}  // namespace vz::shell
