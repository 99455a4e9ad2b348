// The updater against real parts: packages signed by Debian's minisign, a loopback https server
// whose certificate comes from a CA made for the test run, and a real program folder.
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/build_info.h"
#include "support/fakes.h"
#include "support/scratch_dir.h"
#include "support/tar_maker.h"
#include "support/update_feed.h"
#include "updates/minisign.h"
#include "updates/package.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Feed;
using test::material;
using test::Material;

// Empties the pending slot between tests (an install that cannot build its updater still takes
// the content out).
void clear_pending(App& app) {
  (void)install_pending_update(app, false, updates::UpdaterConfig{});
}

// Records each request to end the event loop.
class RecordingLoop : public shell::EventLoop {
 public:
  void quit(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

struct UpdatesTest : ::testing::Test {
  Material& m = material();
  RecordingLoop loop;
  Feed feed;
  test::FakeApp f;
  test::ScratchDir folder{"vz-app"};
  fs::path app_dir = folder.path() / "app";
  updates::UpdaterConfig config;

  void SetUp() override {
    test::write_file(app_dir / "vozelle", "old", true);
    test::write_file(app_dir / "package-files", "vozelle\n");
    f.app.loop = &loop;
    config.endpoint = feed.base() + "/tools/vozelle/latest.json";
    config.public_key = m.setting(m.our_pub);
    config.current_version = "1.0.0";
    config.app_dir = app_dir;
    config.executable = "vozelle";
    config.loopback_ca = m.ca.string();
    clear_pending(f.app);
  }
  void TearDown() override { clear_pending(f.app); }
  Bytes program(const std::string& marker) { return test::make_tar(test::program_entries(marker)); }

  // The program's own check pointed at the feed, which holds the manifest back until the guard
  // ends; declare it after whatever waits on the check, so the feed answers before that wait.
  struct HeldFeed {
    Feed& feed;
    ~HeldFeed() {
      feed.release_manifest = true;
      unsetenv(updates::kTestBaseVariable);
      unsetenv(updates::kTestCaVariable);
    }
  };
  HeldFeed hold_the_manifest() {
    feed.hold_manifest = true;
    setenv(updates::kTestBaseVariable, feed.base().c_str(), 1);
    setenv(updates::kTestCaVariable, m.ca.c_str(), 1);
    f.app.ports.folders.exe_dir = app_dir;
    return HeldFeed{feed};
  }
};

// --- signatures ---

TEST_F(UpdatesTest, MinisignSignaturesVerifyAndTamperingIsRefused) {
  const Bytes data = program("signed");
  auto key = updates::read_public_key_setting(m.setting(m.our_pub));
  ASSERT_TRUE(key) << key.error();
  const std::string good = m.sign(data, m.our_key);
  const std::string legacy = m.sign(data, m.our_key, true);
  ASSERT_NE(good.find("\nRU"), std::string::npos) << "expected a prehashed (ED) signature";
  EXPECT_EQ(updates::verify_signature(data, good, *key), "vozelle test");
  EXPECT_EQ(updates::verify_signature(data, legacy, *key), "vozelle test");

  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(s.substr(at, nl - at));
    return out;
  };
  auto join = [](const std::vector<std::string>& l) {
    std::string out;
    for (auto& x : l) out += x + "\n";
    return out;
  };
  // The signature line with its key id swapped for another.
  auto with_key_id_of = [&](const std::string& sig, const std::string& donor) {
    auto raw = *updates::decode_base64(lines(sig)[1]);
    const auto donor_raw = *updates::decode_base64(lines(donor)[1]);
    std::copy_n(donor_raw.begin() + 2, 8, raw.begin() + 2);
    auto l = lines(sig);
    l[1] = Feed::base64(raw);
    return join(l);
  };
  Bytes flipped = data;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string other = m.sign(data, m.other_key);
  auto tampered = lines(good);
  tampered[2] = "trusted comment: vozelle 99.0.0";
  const struct {
    const char* name;
    Bytes data;
    std::string signature;
    std::string error;
  } refused[] = {
      {"a flipped byte in the package", flipped, good,
       "signature: the package does not match its signature"},
      {"a flipped byte, legacy form", flipped, legacy,
       "signature: the package does not match its signature"},
      {"another key's signature", data, other,
       "signature: made with another key (key id mismatch)"},
      {"another key's signature under our key id", data, with_key_id_of(other, good),
       "signature: the package does not match its signature"},
      {"our signature under a wrong key id", data, with_key_id_of(good, other),
       "signature: made with another key (key id mismatch)"},
      {"a tampered trusted comment", data, join(tampered),
       "signature: the trusted comment does not match its signature"},
      {"a truncated signature", data, good.substr(0, good.size() - 20),
       "signature: malformed trusted comment signature"},
      {"a signature cut after its first lines", data,
       good.substr(0, good.find("\ntrusted comment: ") + 1), "signature: no trusted comment line"},
      {"a truncated signature line", data,
       join({lines(good)[0], lines(good)[1].substr(0, 40), lines(good)[2], lines(good)[3]}),
       "signature: malformed signature line"},
      {"no global signature", data, join({lines(good)[0], lines(good)[1], lines(good)[2]}),
       "signature: malformed trusted comment signature"},
      {"empty", data, "", "signature: no untrusted comment line"},
  };
  for (const auto& r : refused) {
    auto v = updates::verify_signature(r.data, r.signature, *key);
    ASSERT_FALSE(v) << r.name;
    EXPECT_EQ(v.error(), r.error) << r.name;
  }
}

// --- check and download ---

TEST_F(UpdatesTest, NoUpdateWhenTheFeedOffersTheRunningVersion) {
  feed.manifest = R"({"version":"1.0.0","url":"https://127.0.0.1/x","signature":"c2ln"})";
  const UpdateStatus s = check_and_download_update(f.app, config);
  EXPECT_EQ(
      serialize_update_status(s),
      R"({"current":"1.0.0","latest":null,"url":null,"newer":false,"ready":false,"error":null})");
  EXPECT_EQ(feed.manifest_requests, 1);
  EXPECT_EQ(feed.accept, "application/json");
  EXPECT_EQ(feed.package_requests, 0);
}

TEST_F(UpdatesTest, ANewerSignedPackageIsDownloadedAndWaits) {
  const Bytes pkg = program("2.0.0");
  feed.offer("2.0.0", pkg, m.sign_release(pkg, "2.0.0", m.our_key));
  const UpdateStatus s = check_and_download_update(f.app, config);
  EXPECT_EQ(serialize_update_status(s), R"({"current":"1.0.0","latest":"2.0.0","url":")" +
                                            std::string(build_info().product_url) +
                                            R"(","newer":true,"ready":true,"error":null})");
  EXPECT_EQ(pending_update_version(), "2.0.0");

  // Pending: the next check answers at once, without a request.
  const UpdateStatus again = check_and_download_update(f.app, config);
  EXPECT_TRUE(again.ready);
  EXPECT_EQ(again.latest, "2.0.0");
  EXPECT_EQ(feed.manifest_requests, 1);
  EXPECT_EQ(feed.package_requests, 1);

  // Installing swaps the folder in; without restart nothing asks the program to quit.
  ASSERT_TRUE(install_pending_update(f.app, false, config));
  EXPECT_EQ(test::read_file(app_dir / "whisper-server"), "server 2.0.0");
  EXPECT_EQ(test::read_file(app_dir.string() + ".previous/vozelle"), "old");
  EXPECT_TRUE(loop.codes.empty());
  EXPECT_FALSE(pending_update_version());
  EXPECT_EQ(install_pending_update(f.app, true, config).error(), "nenhuma atualização baixada");
}

TEST_F(UpdatesTest, InstallWithRestartQuitsThroughTheExitPath) {
  const Bytes pkg = program("2.0.0");
  feed.offer("2.0.0", pkg, m.sign_release(pkg, "2.0.0", m.our_key));
  ASSERT_TRUE(check_and_download_update(f.app, config).ready);
  ASSERT_TRUE(install_pending_update(f.app, true, config));
  EXPECT_EQ(loop.codes, std::vector<int>{shell::kRestartExitCode});
}

TEST_F(UpdatesTest, DownloadFailuresAreReportedAndNothingIsStored) {
  const Bytes pkg = program("2.0.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"404 on the package", [&] { feed.package_status = 404; },
       "Download request failed with status: 404 Not Found"},
      {"signed by another key", [&] { feed.offer("2.0.0", pkg, m.sign(pkg, m.other_key)); },
       "signature: made with another key (key id mismatch)"},
      {"a package that is not the signed one",
       [&] {
         feed.offer("2.0.0", pkg, m.sign_release(pkg, "2.0.0", m.our_key));
         feed.package[10] ^= 0x20;
       },
       "signature: the package does not match its signature"},
      {"oversize", [&] { config.max_package_bytes = pkg.size() - 1; },
       "the update package is larger than the limit of " + std::to_string(pkg.size() - 1) +
           " bytes"},
      // A feed offering an older signed package as a newer release.
      {"signed as another version",
       [&] { feed.offer("2.0.0", pkg, m.sign_release(pkg, "1.5.0", m.our_key)); },
       "signature: the package is signed as version 1.5.0, not as the offered 2.0.0"},
      {"signed without a version", [&] { feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key)); },
       "signature: the trusted comment names no version: vozelle test"},
      {"a redirect to http",
       [&] {
         feed.offer("2.0.0", pkg, m.sign_release(pkg, "2.0.0", m.our_key), "/pkg/redirect");
         feed.redirect_to = "http://127.0.0.1:" + std::to_string(feed.port) + "/pkg/vozelle.tar.gz";
       },
       "sem conexão"},
  };
  for (const auto& c : cases) {
    feed.offer("2.0.0", pkg, m.sign_release(pkg, "2.0.0", m.our_key));
    feed.package_status = 200;
    config.max_package_bytes = updates::kMaxPackageBytes;
    c.arrange();
    const UpdateStatus s = check_and_download_update(f.app, config);
    EXPECT_TRUE(s.newer) << c.name;
    EXPECT_FALSE(s.ready) << c.name;
    EXPECT_EQ(s.latest, "2.0.0") << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_FALSE(pending_update_version()) << c.name;
  }
  EXPECT_EQ(test::read_file(app_dir / "vozelle"), "old");
}

TEST_F(UpdatesTest, CheckFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"server down", [&] { config.endpoint = "https://127.0.0.1:1/tools/vozelle/latest.json"; },
       "sem conexão"},
      // Without the test CA the certificate is not trusted: verification is never off.
      {"untrusted certificate", [&] { config.loopback_ca.clear(); }, "sem conexão"},
      {"bad JSON", [&] { feed.manifest = "{"; }, "the update manifest is not a JSON object"},
      {"not https", [&] { config.endpoint = "http://127.0.0.1:1/tools/vozelle/latest.json"; },
       "the updater endpoint is not https: http://127.0.0.1:1/tools/vozelle/latest.json"},
  };
  for (const auto& c : cases) {
    config.endpoint = feed.base() + "/tools/vozelle/latest.json";
    config.loopback_ca = m.ca.string();
    c.arrange();
    const UpdateStatus s = check_and_download_update(f.app, config);
    EXPECT_EQ(
        serialize_update_status(s),
        R"({"current":"1.0.0","latest":null,"url":null,"newer":false,"ready":false,"error":)" +
            Json(c.error).dump() + "}")
        << c.name;
  }
}

TEST_F(UpdatesTest, TwoOverlappingChecksEachDownloadAndTheSlotHoldsOne) {
  const Bytes pkg = program("2.0.0");
  feed.offer("2.0.0", pkg, m.sign_release(pkg, "2.0.0", m.our_key));
  feed.hold_package = true;
  UpdateStatus a, b;
  std::thread first([&] { a = check_and_download_update(f.app, config); });
  std::thread second([&] { b = check_and_download_update(f.app, config); });
  while (feed.package_requests < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  feed.release_package = true;
  first.join();
  second.join();
  EXPECT_TRUE(a.ready);
  EXPECT_TRUE(b.ready);
  EXPECT_EQ(feed.manifest_requests, 2);
  EXPECT_EQ(pending_update_version(), "2.0.0");
  ASSERT_TRUE(install_pending_update(f.app, false, config));
  EXPECT_FALSE(pending_update_version());
}

TEST_F(UpdatesTest, TheScheduleChecksAfterAMinuteThenEverySixHoursUnlessPending) {
  // The build's own feed, pointed at this server through the loopback-only test variables.
  setenv(updates::kTestBaseVariable, feed.base().c_str(), 1);
  setenv(updates::kTestCaVariable, m.ca.c_str(), 1);
  f.app.ports.folders.exe_dir = app_dir;
  update_loop_task(f.app);
  f.runtime.advance(59'999);
  EXPECT_EQ(feed.manifest_requests, 0);
  f.runtime.advance(1);
  EXPECT_EQ(feed.manifest_requests, 1);
  f.runtime.advance(21'600'000 - 1);
  EXPECT_EQ(feed.manifest_requests, 1);
  f.runtime.advance(1);
  EXPECT_EQ(feed.manifest_requests, 2);
  // Once an update waits, the schedule leaves the feed alone.
  const Bytes pkg = program("99.0.0");
  feed.offer("99.0.0", pkg, m.sign_release(pkg, "99.0.0", m.our_key));
  f.runtime.advance(21'600'000);
  EXPECT_EQ(feed.manifest_requests, 3);
  EXPECT_EQ(pending_update_version(), "99.0.0");
  f.runtime.advance(21'600'000);
  EXPECT_EQ(feed.manifest_requests, 3);
  // A base that is not loopback is ignored.
  setenv(updates::kTestBaseVariable, "https://example.com", 1);
  EXPECT_EQ(app_updater_config(f.app).endpoint, "https://127.0.0.1/tools/vozelle/latest.json");
  unsetenv(updates::kTestBaseVariable);
  unsetenv(updates::kTestCaVariable);
}

// The base stands in for the feed only when libcurl, which makes the requests, reads its host as
// this machine; a userinfo part that looks like a loopback host is not one. Nothing is sent here.
TEST_F(UpdatesTest, TheTestBaseStandsInOnlyForAnAddressOfThisMachine) {
  const std::string built_in = "https://127.0.0.1/tools/vozelle/latest.json";
  const std::pair<std::string, std::string> cases[] = {
      {feed.base(), feed.base() + "/tools/vozelle/latest.json"},
      {"https://localhost:8443", "https://localhost:8443/tools/vozelle/latest.json"},
      {"https://[::1]:8443", "https://[::1]:8443/tools/vozelle/latest.json"},
      {"https://localhost:1@198.51.100.7", built_in},
      {"https://127.0.0.1:8443@198.51.100.7", built_in},
      {"https://localhost:443\\@198.51.100.7", built_in},
      {"https://[::1]@198.51.100.7", built_in},
      {"https://127.0.0.1.example.com", built_in},
      {"https://example.com", built_in},
      {"http://127.0.0.1:8443", built_in},
      {"https://127.0.0.1:8443/elsewhere", built_in},
      {"https://127.0.0.1:8443?x", built_in},
  };
  for (const auto& [base, endpoint] : cases) {
    setenv(updates::kTestBaseVariable, base.c_str(), 1);
    EXPECT_EQ(updates::build_updater_config(app_dir, "vozelle").endpoint, endpoint) << base;
  }
  unsetenv(updates::kTestBaseVariable);
}

TEST_F(UpdatesTest, AReleaseIsTakenAsTheVersionItWasMadeForOnly) {
  test::ScratchDir work{"vz-release"};
  const fs::path build = work.path() / "build", out = work.path() / "out";
  test::write_file(build / "vozelle", "#!/bin/sh\necho 2.0.0\n", true);
  test::write_file(build / "whisper-server", "server", true);
  test::write_file(build / "whisper-cli", "cli", true);
  test::write_file(build / "resources" / "vad.bin", "vad");
  test::run(std::string(VZ_SOURCE_DIR) + "/scripts/release --from " + build.string() +
            " --version 2.0.0 --key " + m.our_key.string() + " --base-url " + feed.base() +
            "/pkg --out " + out.string());
  const std::string name = "vozelle-2.0.0-linux-x86_64.tar.gz";
  const Bytes pkg = test::bytes_of(test::read_file(out / name));
  const std::string signature = test::read_file(out / (name + ".minisig"));

  // Offered as a later version, the same signed package is refused.
  feed.offer("3.0.0", pkg, signature);
  EXPECT_EQ(check_and_download_update(f.app, config).error,
            "signature: the package is signed as version 2.0.0, not as the offered 3.0.0");
  EXPECT_FALSE(pending_update_version());

  feed.offer("2.0.0", pkg, signature);
  ASSERT_TRUE(check_and_download_update(f.app, config).ready);
  ASSERT_TRUE(install_pending_update(f.app, false, config));
  EXPECT_EQ(test::read_file(app_dir / "resources" / "vad.bin"), "vad");
  // The installed folder holds the package's list of itself, so the next release installs too.
  const std::string next = "vozelle-2.0.1-linux-x86_64.tar.gz";
  test::run(std::string(VZ_SOURCE_DIR) + "/scripts/release --from " + build.string() +
            " --version 2.0.1 --key " + m.our_key.string() + " --base-url " + feed.base() +
            "/pkg --out " + out.string());
  config.current_version = "2.0.0";
  feed.offer("2.0.1", test::bytes_of(test::read_file(out / next)),
             test::read_file(out / (next + ".minisig")));
  ASSERT_TRUE(check_and_download_update(f.app, config).ready);
  EXPECT_TRUE(install_pending_update(f.app, false, config));
}

TEST_F(UpdatesTest, AScheduledCheckWaitingOnTheFeedHoldsNoTimerBack) {
  // The program's task runtime, with the schedule's first minute cut to nothing.
  struct Hurried : shell::Runtime {
    shell::TaskPool pool{shell::kTaskThreadCap, [](std::function<void()> fn) { fn(); },
                         [] { return false; }};
    void spawn(std::function<void()> fn) override { pool.spawn(std::move(fn)); }
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
      pool.after(delay == std::chrono::minutes(1) ? std::chrono::milliseconds(0) : delay,
                 std::move(fn));
    }
    void post_to_main(std::function<void()> fn) override { pool.post_to_main(std::move(fn)); }
    void run_on_main(std::function<void()> fn) override { pool.run_on_main(std::move(fn)); }
    bool on_main_thread() const override { return false; }
  } runtime;
  // The feed answers only once the test is over, so the runtime's shutdown never waits on it.
  const HeldFeed held = hold_the_manifest();
  f.app.runtime = &runtime;
  update_loop_task(f.app);
  auto wait_until = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return feed.manifest_requests == 1; }));

  // A clipboard restore, an overlay hide, a hold-mode tap: 300 ms timers that must fire on time.
  std::atomic<bool> fired{false};
  runtime.after(std::chrono::milliseconds(300), [&] { fired = true; });
  EXPECT_TRUE(wait_until([&] { return fired.load(); }))
      << "a 300 ms timer waited 10 s behind the update check";
}

TEST_F(UpdatesTest, TheExitEndsACheckStillWaitingOnTheFeed) {
  std::future<UpdateStatus> check;  // its end is waited for after the feed has answered
  const HeldFeed held = hold_the_manifest();
  check = std::async(std::launch::async, [&] { return check_and_download_update(f.app); });
  for (int i = 0; i < 2000 && feed.manifest_requests == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(feed.manifest_requests, 1);
  on_run_event(f.app, RunEvent::Exit);
  // Without the exit it would wait for the feed until the transfer's stall limit, a minute.
  ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the exit waits for the update check";
  EXPECT_EQ(check.get().error, "the update manifest request ended: the program is quitting");
}

TEST_F(UpdatesTest, ExitInstallsAPendingUpdateWithoutRestart) {
  const Bytes pkg = program("99.0.0");
  feed.offer("99.0.0", pkg, m.sign_release(pkg, "99.0.0", m.our_key));
  setenv(updates::kTestBaseVariable, feed.base().c_str(), 1);
  setenv(updates::kTestCaVariable, m.ca.c_str(), 1);
  f.app.ports.folders.exe_dir = app_dir;
  ASSERT_TRUE(check_and_download_update(f.app).ready);
  on_run_event(f.app, RunEvent::Ready);
  EXPECT_EQ(pending_update_version(), "99.0.0");
  on_run_event(f.app, RunEvent::Exit);
  EXPECT_FALSE(pending_update_version());
  EXPECT_EQ(test::read_file(app_dir / "whisper-cli"), "cli 99.0.0");
  EXPECT_TRUE(loop.codes.empty());
  unsetenv(updates::kTestBaseVariable);
  unsetenv(updates::kTestCaVariable);
}

}  // namespace
}  // namespace vz
