// Model downloads with libcurl against cpp-httplib model repositories on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "models/models.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vz {
namespace {

// Path the downloader requests for the model name "tiny". Other tests serve ggml-<name>.bin under
// the same /resolve/main/ prefix, so a request is the repository base plus this pattern.
constexpr const char* kTinyPath = "/resolve/main/ggml-tiny.bin";

// Output depends only on the seed, with each byte the low eight bits of one mt19937 draw. Two
// bodies of the same length need different seeds to differ, which is why the second model in the
// concurrency test passes 99.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

using test::read_file;

// A one-shot latch the server's handlers wait on; opened at the latest when the test ends.
class Gate {
 public:
  // Sets the flag under the lock before notifying, so a waiter that checks after the notify still
  // sees it. Opening again is harmless, and the gate never closes.
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once if already open, and the predicate also absorbs spurious wakeups.
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Progress events, with a way to wait for the first one.
class WaitingEvents : public shell::Events {
 public:
  // Keeps only progress events but wakes waiters on every event; wait_for_progress re-checks that
  // the list is non-empty.
  void emit_all(std::string_view event, const Json& payload) override {
    std::lock_guard l(m_);
    if (event == "model-download-progress") progress.push_back(payload);
    cv_.notify_all();
  }
  // Counts events aimed at a single target. The tests expect none, so progress must go out through
  // emit_all.
  void emit_to(std::string_view, std::string_view, const Json&) override { ++aimed; }
  // Returns false after the timeout, which callers turn into an assertion failure instead of a
  // hang.
  bool wait_for_progress(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return !progress.empty(); });
  }
  // Copies under the lock because the download thread may still be appending. While a download
  // runs, read progress through this, not the public field.
  std::vector<Json> snapshot() {
    std::lock_guard l(m_);
    return progress;
  }
  std::vector<Json> progress;
  std::atomic<int> aimed{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// An HTTP server on one loopback address, on a free port.
class Repo {
 public:
  // bind_to_any_port picks a free port on the given loopback address. Listening runs on its own
  // thread, and the loop waits in 1 ms steps until the server runs, so a request made right after
  // construction finds it listening.
  explicit Repo(const char* host = "127.0.0.1") : host_(host) {
    port_ = server.bind_to_any_port(host_);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come first, because listen_after_bind returns only once the server is stopped;
  // joining before it would block for ever.
  ~Repo() {
    server.stop();
    thread_.join();
  }
  // Has no trailing slash, since the paths appended to it start with one.
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
  httplib::Server server;

 private:
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

// Serves `body` in blocks of `block` bytes; with `announce`, under a Content-Length, else
// chunked. `stop_after` cuts the body short (the connection closes); `pause_after` waits on the
// gate once that many bytes have gone out.
struct Body {
  std::string bytes;
  bool announce = true;
  std::size_t block = 64 * 1024;
  // Offset at which the provider returns false, which drops the connection with the body short of
  // its length.
  std::optional<std::size_t> stop_after;
  // Offset at which the provider waits on the gate, then sleeps for stall, once per response.
  std::optional<std::size_t> pause_after;
  // Null means the pause only sleeps.
  Gate* gate = nullptr;
  std::chrono::milliseconds stall{0};  // sleep before the rest, once pause_after is reached
};

// Registers a GET handler for path, and httplib calls the provider with the offset of bytes
// already written. Each response gets its own paused flag, so a Body shared by several requests
// pauses once per request.
void serve(httplib::Server& server, const std::string& path, std::shared_ptr<Body> b) {
  server.Get(path, [b](const httplib::Request&, httplib::Response& res) {
    auto paused = std::make_shared<bool>(false);
    auto send = [b, paused](std::size_t offset, httplib::DataSink& sink) {
      // Returning false ends the response early.
      if (b->stop_after && offset >= *b->stop_after) return false;
      if (b->pause_after && offset >= *b->pause_after && !*paused) {
        *paused = true;
        if (b->gate) b->gate->wait();
        if (b->stall.count()) std::this_thread::sleep_for(b->stall);
      }
      // Past the end, done() finishes the response; for the chunked form this sends the closing
      // chunk.
      if (offset >= b->bytes.size()) {
        sink.done();
        return true;
      }
      // With the 3 MiB + 123 byte body and 64 KiB blocks, this writes 48 full blocks, then 123
      // bytes, and the next call ends the body.
      std::size_t n = std::min(b->block, b->bytes.size() - offset);
      // Never writes at or past stop_after. With 200 KiB of a 512 KiB body, the writes are 64, 64,
      // 64 and 8 KiB, and the call at 200 KiB returns false.
      if (b->stop_after) n = std::min(n, *b->stop_after - offset);
      // Ends a write exactly at pause_after so the pause falls between writes. With 128 KiB, two
      // 64 KiB blocks go out and the third call pauses.
      if (b->pause_after && !*paused) n = std::min(n, *b->pause_after - offset);
      return sink.write(b->bytes.data() + offset, n);
    };
    // The length-taking provider makes httplib send a Content-Length. The chunked one sends none,
    // so the client cannot know the total.
    if (b->announce) {
      res.set_content_provider(b->bytes.size(), "application/octet-stream",
                               [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return send(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream", send);
    }
  });
}

// Each test gets a scratch data home, a loopback repository and a gate. Models land in
// <scratch>/vozelle/models, and on_success counts tray rebuilds, which the tests expect only after
// a successful download.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    app.ports.folders.data_home = tmp_.path();
    app.events = &events;
    app.state = &state;
    opts.repository = repo.base();
    // The repository is plain http on loopback. The redirect test turns this off to show that the
    // client then refuses an http redirect.
    opts.allow_plain_redirects = true;
    opts.on_success = [this](App&) { ++tray_rebuilds; };
  }
  // Frees any handler still waiting on the gate, so the server can stop when repo is destroyed.
  ~DownloadTest() override { gate.open(); }
  fs::path model() const { return tmp_.path() / "vozelle" / "models" / "ggml-tiny.bin"; }
  // The download writes here first. After success or failure, the tests expect it gone.
  fs::path part() const { return tmp_.path() / "vozelle" / "models" / "ggml-tiny.bin.part"; }
  // Runs the download on its own thread so the test can cancel it, or start another, while it is
  // held at the gate. The future from std::async blocks in its destructor until the download ends.
  std::future<std::expected<std::string, std::string>> start(const std::string& name = "tiny") {
    return std::async(std::launch::async, [this, name] { return download_model(app, name, opts); });
  }
  // downloads maps model names to cancel flags. An empty map shows that each finished download
  // removed its entry.
  void expect_unregistered() { EXPECT_TRUE(state.downloads->copy().empty()); }

  test::ScratchDir tmp_{"vz-downloads"};
  WaitingEvents events;
  AppState state;
  App app;
  Repo repo;
  Gate gate;
  DownloadOptions opts;
  std::atomic<int> tray_rebuilds{0};
};

TEST_F(DownloadTest, AnnouncedLengthStreamsWithProgressEndingAt100) {
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(3 * 1024 * 1024 + 123);
  serve(repo.server, kTinyPath, body);
  std::ofstream(model()) << "old model";

  // Runs on the test thread; the body has no pause, so nothing waits on the gate.
  const auto r = download_model(app, "tiny", opts);

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, model().string());
  EXPECT_EQ(read_file(model()), body->bytes);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(tray_rebuilds, 1);
  expect_unregistered();

  const auto progress = events.snapshot();
  // Needs at least two events: some intermediate count and the final one.
  ASSERT_GE(progress.size(), 2u);
  const std::uint64_t total = body->bytes.size();
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    // Every event must have exactly these four keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"downloaded", "model", "progress", "total"}));
    EXPECT_EQ(p["model"], "tiny");
    EXPECT_EQ(p["total"], total);
    const std::uint64_t d = p["downloaded"];
    // Counts must rise strictly, so no event repeats a count and the first must be above zero.
    EXPECT_GT(d, last);
    last = d;
    EXPECT_TRUE(p["progress"].is_number_float());
    // progress is a float percentage of downloaded over total. The last event, with 3145851 of
    // 3145851 bytes, gives exactly 100.0.
    EXPECT_DOUBLE_EQ(p["progress"].get<double>(), double(d) / double(total) * 100.0);
  }
  EXPECT_EQ(progress.back()["downloaded"], total);
  EXPECT_EQ(progress.back()["progress"].get<double>(), 100.0);
  EXPECT_EQ(events.aimed, 0);
}

TEST_F(DownloadTest, NoAnnouncedLengthDownloadsEverythingWithoutProgress) {
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(700 * 1024);
  body->announce = false;
  serve(repo.server, kTinyPath, body);

  // Without a Content-Length there is no total, so no progress event goes out, yet the whole body
  // is saved.
  const auto r = download_model(app, "tiny", opts);

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(model()), body->bytes);
  EXPECT_TRUE(events.snapshot().empty());
  EXPECT_EQ(tray_rebuilds, 1);
}

// Every failure leaves no part file, keeps the model that was there and skips the tray.
TEST_F(DownloadTest, FailuresLeaveTheExistingModelUntouched) {
  // The error is built from the status and its reason phrase; the body text does not appear in it.
  repo.server.Get("/resolve/main/ggml-base.bin",
                  [](const httplib::Request&, httplib::Response& res) {
                    res.status = 404;
                    res.set_content("no such model", "text/plain");
                  });
  repo.server.Get("/resolve/main/ggml-small.bin",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto shortened = std::make_shared<Body>();
  shortened->bytes = random_bytes(512 * 1024);
  shortened->stop_after = 200 * 1024;
  serve(repo.server, "/resolve/main/ggml-medium.bin", shortened);
  // Copies shortened, with the same bytes and cut-off, but sends it chunked. With no announced
  // length, only "transfer closed" is matched.
  auto chunked_cut = std::make_shared<Body>(*shortened);
  chunked_cut->announce = false;
  serve(repo.server, "/resolve/main/ggml-large-v3-turbo.bin", chunked_cut);
  auto stalled = std::make_shared<Body>();
  stalled->bytes = random_bytes(256 * 1024);
  // 64 KiB go out, then a 2.5 s stall that outlasts the case's one-second timeout.
  stalled->pause_after = 64 * 1024;
  stalled->stall = 2500ms;
  serve(repo.server, kTinyPath, stalled);

  struct Case {
    std::string name;
    std::string error;  // exact, or a piece of the HTTP client's own text
    bool exact;
    // opts.timeout is set per case, and only the stalled case shortens it.
    std::chrono::seconds timeout{600};
  };
  const Case cases[] = {
      {"base", "Failed to download: 404 Not Found", true},
      {"small", "Failed to download: 500 Internal Server Error", true},
      {"medium", "transfer closed with", false},
      {"large-v3-turbo", "transfer closed", false},
      {"tiny", "timed out", false, 1s},
  };
  const fs::path dir = tmp_.path() / "vozelle" / "models";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before the old model is written, since the ofstream does not create folders.
    fs::create_directories(dir);
    const fs::path file = dir / ("ggml-" + c.name + ".bin");
    std::ofstream(file) << "old model";
    opts.timeout = c.timeout;

    const auto r = download_model(app, c.name, opts);

    ASSERT_FALSE(r.has_value());
    if (c.exact) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    // Whatever the failure, the existing file keeps its bytes and the part file is gone.
    EXPECT_EQ(read_file(file), "old model");
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
  }
  EXPECT_EQ(tray_rebuilds, 0);
  expect_unregistered();
}

TEST_F(DownloadTest, FileErrorsAreTheSystemsOwnText) {
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(256 * 1024);
  serve(repo.server, kTinyPath, body);
  // The folder must exist for the old model to be written.
  fs::create_directories(model().parent_path());
  std::ofstream(model()) << "old model";
  struct Case {
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {[&] { fs::create_directory(part()); }, "Is a directory"},
      {[&] { fs::create_symlink("/dev/full", part()); }, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.prepare();
    const auto r = download_model(app, "tiny", opts);
    ASSERT_FALSE(r.has_value());
    // The error is the system's message alone, with no prefix added.
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(model()), "old model");
    // symlink_status checks the link itself, whereas exists would follow it to /dev/full. The
    // directory from the first case must also be gone, or creating the link for the second would
    // fail.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  }
  EXPECT_EQ(tray_rebuilds, 0);
  expect_unregistered();
}

TEST_F(DownloadTest, NotFoundCreatesNoModelFile) {
  repo.server.Get(kTinyPath,
                  [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const auto r = download_model(app, "tiny", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to download: 404 Not Found");
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part()));
  // The models folder is created even though no model file is.
  EXPECT_TRUE(fs::is_directory(model().parent_path()));
}

TEST_F(DownloadTest, RedirectToAnotherHostIsFollowedAndItsStatusCounts) {
  // A second loopback address, so the redirect goes to a different host.
  Repo other("127.0.0.2");
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(300 * 1024);
  serve(other.server, "/files/tiny", body);
  other.server.Get("/files/base",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  for (const char* name : {"tiny", "base"}) {
    repo.server.Get(std::string("/resolve/main/ggml-") + name + ".bin",
                    [&other, name](const httplib::Request&, httplib::Response& res) {
                      res.status = 302;
                      res.set_header("Location", other.base() + "/files/" + name);
                      res.set_content("moved elsewhere", "text/plain");
                    });
  }

  const auto ok = download_model(app, "tiny", opts);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(read_file(model()), body->bytes);
  // total comes from the final response's length, not from the redirect's own small body.
  EXPECT_EQ(events.snapshot().back()["total"], body->bytes.size());

  const auto missing = download_model(app, "base", opts);
  ASSERT_FALSE(missing.has_value());
  // The 404 from the host redirected to decides the result, not the 302.
  EXPECT_EQ(missing.error(), "Failed to download: 404 Not Found");
  EXPECT_FALSE(fs::exists(model().parent_path() / "ggml-base.bin"));
  // Only the tiny download counts.
  EXPECT_EQ(tray_rebuilds, 1);
}

TEST_F(DownloadTest, PlainRedirectIsRefusedOutsideTests) {
  Repo other("127.0.0.2");
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(1024);
  serve(other.server, "/files/tiny", body);
  std::atomic<int> reached{0};
  // The logger runs for each request the other host handles, so reached counts any contact.
  other.server.set_logger([&](const httplib::Request&, const httplib::Response&) { ++reached; });
  repo.server.Get(kTinyPath, [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.base() + "/files/tiny");
  });
  opts.allow_plain_redirects = false;

  const auto r = download_model(app, "tiny", opts);

  ASSERT_FALSE(r.has_value());
  // The client refuses a redirect to plain http before it reaches the other host.
  EXPECT_NE(r.error().find("Protocol \"http\""), std::string::npos) << r.error();
  EXPECT_EQ(reached, 0);
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(tray_rebuilds, 0);
}

TEST_F(DownloadTest, CancelMidBodyRemovesThePartialFile) {
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(1024 * 1024);
  body->pause_after = 128 * 1024;
  body->gate = &gate;
  serve(repo.server, kTinyPath, body);

  auto running = start();
  // Returns once the first bytes are reported; the server is then holding at 128 KiB.
  ASSERT_TRUE(events.wait_for_progress());
  // While it runs the bytes sit in the part file; the model path shows no model.
  EXPECT_TRUE(fs::exists(part()));
  // The model listing reports no model while only the part file exists.
  EXPECT_FALSE(get_models(app)[0]["exists"].get<bool>());
  EXPECT_TRUE(cancel_download_model(app, "tiny"));
  // Opened only after cancelling, so the download sees the cancel when its next bytes arrive.
  gate.open();
  const auto r = running.get();

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Download cancelled");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(model()));
  // The finished download removed its entry, so nothing is left to cancel.
  EXPECT_FALSE(cancel_download_model(app, "tiny"));
  EXPECT_EQ(tray_rebuilds, 0);
  expect_unregistered();
}

TEST_F(DownloadTest, SecondDownloadOfTheSameNameIsRefusedWhileTheFirstGoesOn) {
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(1024 * 1024);
  body->pause_after = 128 * 1024;
  body->gate = &gate;
  serve(repo.server, kTinyPath, body);
  auto other = std::make_shared<Body>();
  other->bytes = random_bytes(4096, 99);
  serve(repo.server, "/resolve/main/ggml-base.bin", other);

  auto first = start();
  ASSERT_TRUE(events.wait_for_progress());
  // A second download of tiny, started while the first is held at the gate, must fail at once
  // rather than wait.
  auto refused = start();
  const bool at_once = refused.wait_for(10s) == std::future_status::ready;
  // If it waited, open the gate first. Otherwise the futures' destructors would block on a
  // download that the fixture's destructor is not yet there to release.
  if (!at_once) gate.open();
  ASSERT_TRUE(at_once) << "the second download waited for the first";
  const auto second = refused.get();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Download already in progress: tiny");
  // Another model downloads alongside.
  const auto base = download_model(app, "base", opts);
  ASSERT_TRUE(base.has_value()) << base.error();
  gate.open();
  const auto r = first.get();

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(model()), body->bytes);
  EXPECT_EQ(read_file(model().parent_path() / "ggml-base.bin"), other->bytes);
  // One rebuild for base and one for tiny.
  EXPECT_EQ(tray_rebuilds, 2);
  expect_unregistered();
}

// A download of the same name that registers while the first one finishes keeps its cancel entry.
TEST_F(DownloadTest, AFinishingDownloadRemovesOnlyItsOwnEntry) {
  auto body = std::make_shared<Body>();
  body->bytes = random_bytes(4096);
  serve(repo.server, kTinyPath, body);
  auto next = std::make_shared<std::atomic<bool>>(false);
  // Puts a new flag under the same name, as a second download registering would; the finishing
  // download must leave that entry in place.
  opts.on_success = [&](App&) { state.downloads->with([&](auto& m) { m["tiny"] = next; }); };

  ASSERT_TRUE(download_model(app, "tiny", opts).has_value());
  // The cancel finds the new entry and sets its flag.
  EXPECT_TRUE(cancel_download_model(app, "tiny"));
  EXPECT_TRUE(next->load());
}

TEST_F(DownloadTest, CancelBeforeAnEmptyBodyStillSucceeds) {
  std::promise<void> asked;
  repo.server.Get(kTinyPath, [&](const httplib::Request&, httplib::Response& res) {
    // Tells the test the request has arrived, so the download is registered before the cancel.
    asked.set_value();
    gate.wait();
    // With an empty body, the download still ends in success despite the earlier cancel, leaving a
    // zero-byte model.
    res.set_content("", "application/octet-stream");
  });

  auto running = start();
  asked.get_future().wait();
  EXPECT_TRUE(cancel_download_model(app, "tiny"));
  gate.open();
  const auto r = running.get();

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::exists(model()));
  EXPECT_EQ(fs::file_size(model()), 0u);
  EXPECT_EQ(tray_rebuilds, 1);
}

}  // namespace
}  // namespace vz
