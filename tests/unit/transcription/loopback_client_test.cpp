// The loopback client against a small HTTP server of the test's own on a Unix-domain socket,
// which counts the connections it accepts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "support/scratch_dir.h"
#include "transcription/server.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Answers every request with {"text":"ok"}; keeps each connection open for the next request
// unless told to close it. Replies wait until `hold_until` requests are in, so a test can make
// requests overlap.
class UnixHttpServer {
 public:
  // Binds and listens before starting the acceptor, so a client that connects right after
  // construction finds the socket. It throws if the path cannot be bound.
  explicit UnixHttpServer(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zero-initialised and at most sun_path minus one bytes are copied. The last
    // byte therefore stays a terminator, and a longer path is cut.
    path_.native().copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path_.string());
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Ends as a killed server would: every connection of its own is cut.
  ~UnixHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard l(m_);
      // Cutting each still-open connection makes its blocked read return end of stream, so its
      // serving thread can finish before the joins below.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }

  int accepted() const { return accepted_.load(); }
  std::vector<std::string> bodies() {
    std::lock_guard l(m_);
    return bodies_;
  }
  std::atomic<bool> close_after_reply{false};
  std::atomic<int> hold_until{0};

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      {
        std::lock_guard l(m_);
        open_.push_back(c);
      }
      // One thread serves each accepted connection for as long as the client keeps it.
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    serve_requests(c);
    std::lock_guard l(m_);
    // The number is removed from open_ under the lock before it is closed. The destructor
    // therefore never shuts down a closed number that may have been reused.
    std::erase(open_, c);
    ::close(c);
  }
  // Handles one request at a time from a buffer that may already hold part of the next. It reads
  // until the blank line, takes Content-Length from a lowercased copy of the head (0 when the
  // header is absent), and reads until the body is complete. It then records the body and erases
  // only that request from the buffer.
  void serve_requests(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      const auto at = head.find("content-length:");
      // For "content-length: 13", skipping the 15-character name leaves " 13", and stoul skips the
      // leading space to give 13.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
      while (in.size() < head_end + 4 + length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::unique_lock l(m_);
        bodies_.push_back(in.substr(head_end + 4, length));
        cv_.notify_all();
        // Every arriving body wakes the other waiting handlers. A handler replies only once
        // hold_until bodies are in, or after 10 s. With hold_until at 2, two overlapping requests
        // are both answered only after both have arrived; at 0 the wait passes at once.
        cv_.wait_for(l, 10s, [&] { return static_cast<int>(bodies_.size()) >= hold_until; });
      }
      in.erase(0, head_end + 4 + length);
      const bool close = close_after_reply.load();
      const std::string reply =
          std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
          (close ? "Connection: close\r\n" : "") + "Content-Length: 13\r\n\r\n{\"text\":\"ok\"}";
      // A short write, or a reply marked to close, ends the connection. Otherwise the loop waits
      // for the next request on the same socket.
      if (::write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()) || close)
        return;
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds to it
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::vector<int> open_;
};

class LoopbackClientTest : public ::testing::Test {
 protected:
  // Sends the take as a wav file part followed by a language field, to /inference on the fixture's
  // socket, with a 10 s limit.
  std::expected<HttpResponse, LoopbackClient::Failure> post(std::string_view take) {
    const std::vector<FormPart> parts{{"file", take, "audio.wav", "audio/wav"},
                                      {"language", "pt", "", ""}};
    return client.post_form(socket, "/inference", parts, 10s);
  }
  test::ScratchDir dir;
  std::filesystem::path socket = dir.path() / "s.sock";
  LoopbackClient client;
};

TEST_F(LoopbackClientTest, ConsecutiveRequestsShareOneConnectionAndCarryTheWholeTake) {
  UnixHttpServer server(socket);
  // 256 KiB plus 17 random bytes, including zeros and stray CR or LF bytes. The body spans several
  // 64 KiB server reads and arrives whole only if the client sends it untouched as binary.
  std::string take(256 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& c : take) c = static_cast<char>(random());
  for (int i = 0; i < 3; ++i) {
    auto r = post(take);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"text\":\"ok\"}");
  }
  // One accepted connection for three posts shows that the client reuses its connection between
  // requests.
  EXPECT_EQ(server.accepted(), 1);
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& b : bodies) {
    // Each body must carry the take byte for byte inside its file part, ended by the part's CRLF.
    EXPECT_NE(b.find("name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                     take + "\r\n"),
              std::string::npos);
    EXPECT_NE(b.find("name=\"language\"\r\n\r\npt\r\n"), std::string::npos);
  }
}

TEST_F(LoopbackClientTest, OverlappingRequestsEachGetAConnectionThatIsKeptForLater) {
  UnixHttpServer server(socket);
  server.hold_until = 2;  // neither is answered before both have arrived
  auto a = std::async(std::launch::async, [&] { return post("first"); });
  auto b = std::async(std::launch::async, [&] { return post("second"); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Two requests in flight at once need two connections.
  EXPECT_EQ(server.accepted(), 2);
  ASSERT_TRUE(post("third"));
  ASSERT_TRUE(post("fourth"));
  // Both connections were kept after use, so the later posts cause no new accept.
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(LoopbackClientTest, ClosedOrReplacedServerGetsAFreshConnection) {
  {
    UnixHttpServer first(socket);
    // The server closes after each reply, so each post has to open a fresh connection: two accepts
    // for two posts.
    first.close_after_reply = true;
    ASSERT_TRUE(post("one"));
    ASSERT_TRUE(post("two"));
    EXPECT_EQ(first.accepted(), 2);
    first.close_after_reply = false;
    // Leaves one connection open at the client; the server's destructor then cuts it as a killed
    // server would.
    ASSERT_TRUE(post("kept open"));
  }
  // A new server at the same path, as after a restart: the kept connection led to the old one.
  std::filesystem::remove(socket);
  {
    UnixHttpServer second(socket);
    // The post must succeed even though the kept connection led to the old server, and it must use
    // exactly one new connection.
    auto r = post("three");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(second.accepted(), 1);
  }
  std::filesystem::remove(socket);
  auto none = post("nobody listens");
  ASSERT_FALSE(none);
  // With nobody listening the failure has no HTTP status, reported as 0, but it still carries a
  // text.
  EXPECT_EQ(none.error().status, 0);
  EXPECT_FALSE(none.error().text.empty());
}

}  // namespace
}  // namespace vz
