/*
 * Drives the real whisper-server through transcribe_with_server and checks how the shared state
 * keeps one server per model. The state records the server's pid in state->server_pid and in a pid
 * file under the test's temp dir, the server listens on a socket beside it, and launcher.count
 * tells how many servers were spawned. The tests cover reuse, restart on a model change,
 * replacement after a kill, two concurrent first requests, stale pid files, proxy variables, who
 * may reach the socket, a listener already at the socket path, preloading and stopping. Trap and
 * tcp_listeners_of are local probes that watch for network use the server must not make.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "recognition_env.h"
#include "support/other_user.h"

namespace vz::test {
namespace {

// The text every take on the default model comes back as, compared exactly, so the leading space
// and trailing newline are part of the expectation.
const std::string kPhrase = " olá mundo teste\n";

using RealServer = RecognitionEnv;

TEST_F(RealServer, RecognisesAndKeepsOneServerForOneModel) {
  EXPECT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  // A nonzero pid that equals the atomic in the shared state shows the fixture and the state agree
  // on which process serves.
  const auto pid = server_pid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(state->server_pid.load(), pid);
  EXPECT_EQ(std::filesystem::exists(tmp.path() / "vozelle-whisper-server.pid"), true);

  // A second take, built with 0.5 as take's second argument, must reach the same process;
  // launcher.count staying at 1 shows no second spawn happened.
  EXPECT_EQ(transcribe_with_server(*state, app, take(model(), 0.5)), kPhrase);
  EXPECT_EQ(server_pid(), pid);
  EXPECT_EQ(launcher.count("whisper-server"), 1);
}

TEST_F(RealServer, ModelChangeRestartsOnTheNewModel) {
  ASSERT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  const auto first_pid = server_pid();
  EXPECT_EQ(server_socket(), tmp.path() / "vozelle-whisper-server.sock");

  // The new server takes over the socket path the old one listened on.
  EXPECT_EQ(transcribe_with_server(*state, app, take(model("ggml-other.bin"))), " bom dia\n");
  // A model change needs a new process, yet the socket path stays fixed, so callers never need to
  // learn a new address.
  EXPECT_NE(server_pid(), first_pid);
  EXPECT_EQ(server_socket(), tmp.path() / "vozelle-whisper-server.sock");
  // Checks that the old process actually exits, not only that a new one started; two launches in
  // total.
  EXPECT_TRUE(wait_gone(first_pid));
  EXPECT_EQ(launcher.count("whisper-server"), 2);
}

TEST_F(RealServer, KilledServerIsReplaced) {
  ASSERT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  const auto first_pid = server_pid();
  ::kill(static_cast<pid_t>(first_pid), SIGKILL);
  ASSERT_TRUE(wait_gone(first_pid));
  // Reads the slot's alive flag under slot_lock. The loop polls up to 500 × 10 ms = 5 s so the
  // next take runs after the state has seen the death instead of racing it.
  const auto alive = [&] {
    std::lock_guard l(state->slot_lock);
    return state->slot->alive->load();
  };
  for (int i = 0; i < 500 && alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(alive());

  // The replacement must be a fresh process and the second launch overall.
  EXPECT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  EXPECT_NE(server_pid(), first_pid);
  EXPECT_EQ(launcher.count("whisper-server"), 2);
}

// Both first requests race to start a server; a single launch shows the start is serialised and
// the loser reuses the winner's process.
TEST_F(RealServer, TwoFirstRequestsAtOnceStartOneServer) {
  auto a = std::async(std::launch::async,
                      [&] { return transcribe_with_server(*state, app, take(model())); });
  auto b = std::async(std::launch::async,
                      [&] { return transcribe_with_server(*state, app, take(model())); });
  EXPECT_EQ(a.get(), kPhrase);
  EXPECT_EQ(b.get(), kPhrase);
  EXPECT_EQ(launcher.count("whisper-server"), 1);
}

TEST_F(RealServer, StalePidFileEndsOnlyOurOwnWhisperServer) {
  // A sleeping program named whisper-server, as a server left by a crashed run would be.
  ScratchDir fake;
  // A copy of sleep named whisper-server, spawned with 600, lives ten minutes unless something
  // kills it.
  std::filesystem::copy_file("/bin/sleep", fake.path() / "whisper-server");
  shell::ProcessLauncher fake_launcher(fake.path()), bin_launcher("/bin");
  auto stale = fake_launcher.spawn("whisper-server", {"600"});
  ASSERT_TRUE(stale);
  // The pid is written with a leading space and a trailing newline, so the reader must tolerate
  // surrounding whitespace.
  write_file(tmp.path() / "vozelle-whisper-server.pid",
             " " + std::to_string((*stale)->pid()) + "\n");
  ASSERT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  EXPECT_TRUE(wait_gone((*stale)->pid()));
  std::optional<shell::ChildEvent> last;
  while (auto e = (*stale)->next_event()) last = e;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exit_code, std::nullopt);  // killed

  // A pid file naming another program: the file goes, the program stays.
  stop_whisper_server(*state, app);
  auto other = bin_launcher.spawn("sleep", {"600"});
  ASSERT_TRUE(other);
  write_file(tmp.path() / "vozelle-whisper-server.pid", std::to_string((*other)->pid()));
  {
    std::lock_guard l(state->slot_lock);
    EXPECT_FALSE(state->slot);
  }
  ASSERT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  // Gives any kill of the sleep time to land before checking that it survived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(process_exists((*other)->pid()));
  // The file that named the other program is gone and a new one for the new server stands in its
  // place.
  EXPECT_EQ(std::filesystem::exists(tmp.path() / "vozelle-whisper-server.pid"), true);  // rewritten
  (*other)->kill();
  EXPECT_TRUE(wait_gone((*other)->pid()));
}

// A listener that counts nothing but whether anyone connected.
class Trap {
 public:
  // Binding loopback with port 0, left by the zero-initialised address, lets the kernel pick a
  // free port, which getsockname reads back. The socket is nonblocking so contacted returns at
  // once.
  Trap() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Trap() { ::close(fd); }
  bool contacted() {
    // With nothing queued the nonblocking accept fails at once, so any queued connection means
    // some client reached the trap.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int fd;
  std::uint16_t port = 0;
};

TEST_F(RealServer, ProxyVariablesAreNeverUsed) {
  Trap trap;
  ASSERT_NE(trap.port, 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port);
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // All four names point at the trap, and no_proxy is cleared so loopback is not exempted. The
  // variables are unset before the checks so later tests run without them.
  for (auto n : names) ::setenv(n, proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto text = transcribe_with_server(*state, app, take(model()));
  for (auto n : names) ::unsetenv(n);
  EXPECT_EQ(text, kPhrase);
  // A connection to the trap would mean the take went through a proxy.
  EXPECT_FALSE(trap.contacted());
}

// The inodes of the TCP sockets that `pid` listens on.
std::vector<std::string> tcp_listeners_of(std::int64_t pid) {
  std::set<std::string> own;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Strips the 8-character prefix and the closing bracket: "socket:[4711]" has size 13, so
    // substr(8, 4) gives "4711".
    if (target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode; 0A is LISTEN.
      if (f.size() > 9 && f[3] == "0A" && own.contains(f[9])) found.push_back(f[9]);
    }
  }
  return found;
}

// Skips when a second account cannot be set up. Load and health requests from that account must
// fail, and so must a bind beside the socket. The same health request as this user succeeds, and
// the pid is unchanged, so the other account's load left the first server and its model in place.
TEST_F(RealServer, OnlyThisUserCanReachTheServerOrListenInItsPlace) {
  OtherUser other;
  if (!other.made()) GTEST_SKIP() << other.why_not();
  ASSERT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  const auto pid = server_pid();
  // No TCP port that anyone could find with ss -tln, connect to or bind first.
  EXPECT_EQ(tcp_listeners_of(pid), std::vector<std::string>{});

  const std::string sock = server_socket_path(app).string();
  make_model(tmp.path() / "ggml-theirs.bin", "texto do atacante");
  const std::vector<std::string> load{"/usr/bin/curl",
                                      "-sS",
                                      "--max-time",
                                      "20",
                                      "--unix-socket",
                                      sock,
                                      "-F",
                                      "model=" + (tmp.path() / "ggml-theirs.bin").string(),
                                      "http://localhost/load"};
  const std::vector<std::string> health{
      "/usr/bin/curl", "-sS", "--max-time", "20", "--unix-socket", sock, "http://localhost/health"};
  EXPECT_NE(other.run(load), 0);
  EXPECT_NE(other.run(health), 0);
  // Nor can they put a listener of their own where the program looks for its server.
  EXPECT_NE(other.run({"/usr/bin/python3", "-c",
                       "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                       sock + ".theirs"}),
            0);
  EXPECT_FALSE(std::filesystem::exists(sock + ".theirs"));

  // The same request reaches the server as this user, and the model is still the owner's.
  std::string as_owner = "curl -sS --max-time 20 --unix-socket " + shell_quoted(sock) +
                         " http://localhost/health >/dev/null";
  // std::system returns 0 only when curl exits 0; the body is discarded since only reachability
  // matters.
  EXPECT_EQ(std::system(as_owner.c_str()), 0);
  EXPECT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  EXPECT_EQ(server_pid(), pid);
}

// A listener bound at the socket path before any server starts. Both takes, the second on another
// model so the server restarts, must succeed without ever connecting to it.
TEST_F(RealServer, ListenerAtTheServersAddressIsNeverSentATake) {
  // Something already listening at the path, as a leftover or a squatter of this user would be.
  const auto sock = server_socket_path(app);
  int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying at most sun_path size minus one bytes leaves the last byte zero from the
  // initialisation, so the path stays terminated.
  sock.native().copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter, 16), 0);

  EXPECT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  EXPECT_EQ(transcribe_with_server(*state, app, take(model("ggml-other.bin"))), " bom dia\n");
  // The nonblocking accept fails at once unless one of the takes connected to the squatter.
  const int contacted = ::accept4(squatter, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(contacted, 0) << "the squatter was sent a take";
  if (contacted >= 0) ::close(contacted);
  ::close(squatter);
}

TEST_F(RealServer, PreloadWarmsTheServerAndLogsIt) {
  LogCapture logs;
  // Preloading alone must start the server and log exactly two records with the server prefix: the
  // ready line with the socket path and a time in ms, then the preloaded line.
  preload_server_task(app, state, model());
  const auto ready = logs.with_target(kServerLogTarget, "[whisper-server] ");
  ASSERT_FALSE(ready.empty());
  std::vector<std::string> messages;
  for (auto& r : ready) messages.push_back(r.level + " " + r.message);
  const std::string m = model().string();
  // The voice-activity model is in place, so no warning about it comes first.
  ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
  EXPECT_TRUE(std::regex_match(
      messages[0],
      std::regex("INFO \\[whisper-server\\] " + m + " ready on " +
                 (tmp.path() / "vozelle-whisper-server.sock").string() + " in [0-9]+ms")))
      << messages[0];
  EXPECT_TRUE(std::regex_match(
      messages[1], std::regex("INFO \\[whisper-server\\] preloaded " + m + " in [0-9]+ms")))
      << messages[1];
  const auto pid = server_pid();
  EXPECT_NE(pid, 0);

  // The dictation that follows reuses the warm server.
  EXPECT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  EXPECT_EQ(server_pid(), pid);
}

TEST_F(RealServer, StopLeavesNoChildBehind) {
  ASSERT_EQ(transcribe_with_server(*state, app, take(model())), kPhrase);
  const auto pid = server_pid();
  LogCapture logs;
  stop_whisper_server(*state, app);
  // Stopping must end the process and clear both the state's atomic pid and the fixture's view of
  // it.
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_EQ(state->server_pid.load(), 0u);
  EXPECT_EQ(server_pid(), 0);
  // The exit record is logged asynchronously, so this polls up to 5 s for it.
  for (int i = 0; i < 500 && logs.with_target(kServerLogTarget, "[whisper-server] exited").empty();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto exited = logs.with_target(kServerLogTarget, "[whisper-server] exited");
  ASSERT_EQ(exited.size(), 1u);
  // Exactly one exit record, with no exit code, as for a process ended by a signal.
  EXPECT_EQ(exited[0].message, "[whisper-server] exited: code=None");
  // Stopping again finds nothing to do.
  stop_whisper_server(*state, app);
}

}  // namespace
}  // namespace vz::test
