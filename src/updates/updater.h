#pragma once
// The updater: the signed release feed over https, the package download with its signature check,
// and the install into the program's folder.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "updates/minisign.h"
#include "updates/release.h"

namespace vz::updates {

// Test-only variables, honoured only by a build whose feed is on a loopback address: the
// https://127.0.0.1:PORT (or localhost, or [::1]) base that replaces the feed's, and a CA file
// that is trusted, for loopback addresses only, in place of the system's.
inline constexpr const char* kTestBaseVariable = "VOZELLE_TEST_UPDATE_BASE";
inline constexpr const char* kTestCaVariable = "VOZELLE_TEST_UPDATE_CA";

inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

struct UpdaterConfig {
  std::string endpoint;         // the manifest's https address; empty: no feed
  std::string public_key;       // Base64 of the minisign public-key file
  std::string current_version;  // the running version
  std::filesystem::path app_dir;
  std::string executable;   // the program's file name in app_dir
  std::string loopback_ca;  // CA file for loopback addresses (tests); empty: system CAs only
  std::size_t max_package_bytes = kMaxPackageBytes;
  const std::atomic<bool>* stop = nullptr;  // once true, a running request ends
};

// The configuration of this build: its feed, key and version, the running program's folder, and
// the test variables when the feed is on a loopback address.
UpdaterConfig build_updater_config(const std::filesystem::path& app_dir,
                                   const std::string& executable);

// True for the https addresses that libcurl sends to 127.0.0.1, localhost or [::1] (see
// shell/loopback_url.h: a userinfo part that looks like one of them does not count).
bool is_loopback_url(std::string_view url);

class Updater {
 public:
  // Refuses a missing or non-https endpoint and a malformed key.
  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // The newer release the feed offers, or nothing.
  std::expected<std::optional<Release>, std::string> check() const;
  // The package bytes, only once their signature verified.
  std::expected<std::vector<std::uint8_t>, std::string> download(const Release& release) const;
  // Puts the package in place of the program's folder (see install_package).
  std::expected<void, std::string> install(const Release& release,
                                           std::span<const std::uint8_t> bytes) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, PublicKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  PublicKey key_;
};

}  // namespace vz::updates
