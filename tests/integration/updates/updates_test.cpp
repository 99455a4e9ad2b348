// The updater against real parts: packages signed by Debian's minisign, a loopback https server
// whose certificate comes from a CA made for the test run, and a real program folder.
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

struct UpdatesTest : ::testing::Test {
  Material& m = material();
  Feed feed;
  test::FakeApp f;
  test::ScratchDir folder{"vz-app"};
  fs::path app_dir = folder.path() / "app";
  updates::UpdaterConfig config;

  void SetUp() override {
    test::write_file(app_dir / "vozelle", "old", true);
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
};

// --- signatures ---

TEST_F(UpdatesTest, MinisignSignaturesVerifyAndTamperingIsRefused) {
  const Bytes data = program("signed");
  auto key = updates::read_public_key_setting(m.setting(m.our_pub));
  ASSERT_TRUE(key) << key.error();
  const std::string good = m.sign(data, m.our_key);
  const std::string legacy = m.sign(data, m.our_key, true);
  ASSERT_NE(good.find("\nRU"), std::string::npos) << "expected a prehashed (ED) signature";
  EXPECT_TRUE(updates::verify_signature(data, good, *key));
  EXPECT_TRUE(updates::verify_signature(data, legacy, *key));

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
  feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key));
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
  int quits = 0;
  f.app.quit = [&](bool) { ++quits; };
  ASSERT_TRUE(install_pending_update(f.app, false, config));
  EXPECT_EQ(test::read_file(app_dir / "whisper-server"), "server 2.0.0");
  EXPECT_EQ(test::read_file(app_dir.string() + ".previous/vozelle"), "old");
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(pending_update_version());
  EXPECT_EQ(install_pending_update(f.app, true, config).error(), "nenhuma atualização baixada");
}

TEST_F(UpdatesTest, InstallWithRestartQuitsThroughTheExitPath) {
  const Bytes pkg = program("2.0.0");
  feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key));
  ASSERT_TRUE(check_and_download_update(f.app, config).ready);
  std::vector<bool> quits;
  f.app.quit = [&](bool restart) { quits.push_back(restart); };
  ASSERT_TRUE(install_pending_update(f.app, true, config));
  EXPECT_EQ(quits, std::vector<bool>{true});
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
         feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key));
         feed.package[10] ^= 0x20;
       },
       "signature: the package does not match its signature"},
      {"oversize", [&] { config.max_package_bytes = pkg.size() - 1; },
       "the update package is larger than the limit of " + std::to_string(pkg.size() - 1) +
           " bytes"},
      {"a redirect to http",
       [&] {
         feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key), "/pkg/redirect");
         feed.redirect_to = "http://127.0.0.1:" + std::to_string(feed.port) + "/pkg/vozelle.tar.gz";
       },
       "sem conexão"},
  };
  for (const auto& c : cases) {
    feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key));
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
  feed.offer("2.0.0", pkg, m.sign(pkg, m.our_key));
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
  feed.offer("99.0.0", pkg, m.sign(pkg, m.our_key));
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

TEST_F(UpdatesTest, ExitInstallsAPendingUpdateWithoutRestart) {
  const Bytes pkg = program("99.0.0");
  feed.offer("99.0.0", pkg, m.sign(pkg, m.our_key));
  setenv(updates::kTestBaseVariable, feed.base().c_str(), 1);
  setenv(updates::kTestCaVariable, m.ca.c_str(), 1);
  f.app.ports.folders.exe_dir = app_dir;
  ASSERT_TRUE(check_and_download_update(f.app).ready);
  int quits = 0;
  f.app.quit = [&](bool) { ++quits; };
  on_run_event(f.app, RunEvent::Ready);
  EXPECT_EQ(pending_update_version(), "99.0.0");
  on_run_event(f.app, RunEvent::Exit);
  EXPECT_FALSE(pending_update_version());
  EXPECT_EQ(test::read_file(app_dir / "whisper-cli"), "cli 99.0.0");
  EXPECT_EQ(quits, 0);
  unsetenv(updates::kTestBaseVariable);
  unsetenv(updates::kTestCaVariable);
}

}  // namespace
}  // namespace vz
