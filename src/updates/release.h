#pragma once
// The release manifest and semantic versions.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::updates {

// The platforms entry this build reads.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};
// "1.2.3", "v1.2.3", "1.2.3-rc.1+build.5" (build metadata is ignored).
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence.
std::strong_ordering compare_versions(const Version& a, const Version& b);
// True when `candidate` is a valid version greater than `current`.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The trusted comment scripts/release signs a package with names what it holds:
// "vozelle version:1.2.3 file:vozelle-1.2.3-linux-x86_64.tar.gz". The version, so that a feed
// cannot offer an older signed package as a newer one; nothing when the comment names none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package's https address
  std::string signature;  // the text of its .minisig file
};

// Reads the manifest body. Nothing newer than `current`: nothing. A newer release must name its
// package (url and signature under platforms[kPlatformKey] or at the top level).
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 std::string_view current);

}  // namespace vz::updates
