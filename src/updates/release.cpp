/*
 * Parses semantic versions, ranks them by semantic-version precedence, and turns a JSON update
 * manifest into a Release only when it offers a version newer than the running one. read_manifest
 * checks the manifest's version with parse_version and is_newer_version, then takes url and
 * signature from the platform's entry or the top level, and Base64-decodes the signature.
 * signed_version pulls the version out of a signature's trusted comment, so a caller can match it
 * against the manifest's version.
 */
#include "updates/release.h"

#include <charconv>

#include "shell/json.h"
#include "updates/minisign.h"

namespace vz::updates {
namespace {

// Leading zeros are refused, so "01" gives nothing while "0" gives 0; from_chars fails past
// 2^64-1, and the end check refuses trailing text such as "1a".
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> text_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Trace of "v1.2.3-rc.1+build.5": the "v" goes, the text is cut at "+" to "1.2.3-rc.1", then split
// at the first "-" into "1.2.3" and "rc.1". Later hyphens stay in the pre-release, so "1.0.0-a-b"
// has the one identifier "a-b".
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = read_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text.remove_prefix(i < 2 ? dot + 1 : text.size());
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty() ||
        id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos)
      return std::nullopt;
    // A numeric identifier follows the same rules as the core numbers, so "rc.01" is refused.
    if (is_numeric(id) && !read_number(id)) return std::nullopt;
    v.prerelease.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot such as "rc." is refused here; an empty identifier inside, as in "rc..1", is
    // refused by the emptiness check above.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A release ranks above any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty())
    return b.prerelease.size() == a.prerelease.size() ? std::strong_ordering::equal
           : a.prerelease.empty()                     ? std::strong_ordering::greater
                                                      : std::strong_ordering::less;
  // Identifiers are compared left to right: two numeric ones by value ("2" < "11"), a numeric one
  // below an alphanumeric one, two alphanumeric ones in byte order. Dereferencing read_number
  // needs numeric identifiers within uint64, which parse_version ensures.
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const auto &x = a.prerelease[i], &y = b.prerelease[i];
    const bool nx = is_numeric(x), ny = is_numeric(y);
    if (nx && ny) {
      if (auto c = *read_number(x) <=> *read_number(y); c != 0) return c;
    } else if (nx != ny) {
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers agree, the longer list ranks higher: "rc.1" < "rc.1.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

// If either side does not parse, the answer is false, so a malformed running version is never
// offered an update.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  return a && b && compare_versions(*a, *b) == std::strong_ordering::greater;
}

// Words are split on single spaces; a bare "version:" is skipped. "vozelle version:1.2.3 file:x"
// gives "1.2.3".
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view key = "version:";
  while (!comment.empty()) {
    const auto space = comment.find(' ');
    const std::string_view word = comment.substr(0, space);
    comment.remove_prefix(space == std::string_view::npos ? comment.size() : space + 1);
    if (word.starts_with(key) && word.size() > key.size())
      return std::string(word.substr(key.size()));
  }
  return std::nullopt;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 std::string_view current) {
  // Parsing without exceptions turns bad JSON into a discarded value, which is checked next.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(std::string("the update manifest is not a JSON object"));
  Release r;
  auto version = text_member(j, "version");
  if (!version) return std::unexpected(std::string("the update manifest has no `version` text"));
  if (!parse_version(*version))
    return std::unexpected("the update manifest's `version` is not a semantic version: " +
                           *version);
  // The version check comes before any url or signature is read, so an up-to-date manifest needs
  // no entry for this platform.
  if (!is_newer_version(*version, current)) return std::nullopt;
  r.version = *version;
  r.notes = text_member(j, "notes");
  r.pub_date = text_member(j, "pub_date");

  const Json* source = &j;
  // A platform entry replaces the top level as a whole: if it lacks url or signature, the
  // top-level ones are not used and the manifest is refused.
  if (auto platforms = j.find("platforms"); platforms != j.end() && platforms->is_object()) {
    if (auto entry = platforms->find(kPlatformKey); entry != platforms->end()) source = &*entry;
  }
  auto url = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!url || !signature)
    return std::unexpected("the update manifest has no `url` and `signature` for " +
                           std::string(kPlatformKey));
  if (!url->starts_with("https://"))
    return std::unexpected("the update package address is not https: " + *url);
  // The manifest carries the .minisig file Base64-encoded; the decoded text is what
  // Release::signature holds.
  auto sig_file = decode_base64(*signature);
  if (!sig_file) return std::unexpected("the update manifest's `signature` is not Base64");
  r.url = *url;
  r.signature = *sig_file;
  return r;
}

}  // namespace vz::updates
