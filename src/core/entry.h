#pragma once
#include <cstdint>
#include <string>

namespace vz {

// One history record; JSON keys in this order.
struct Entry {
  std::uint64_t at = 0;  // ms since the Unix epoch
  std::string text;
  std::string original;
  std::string kind;  // "local", "refined", "translated" or "nothing"
  std::uint64_t words = 0;
  double audioSecs = 0;
  std::uint64_t latencyMs = 0;
  std::string model;
  bool operator==(const Entry&) const = default;
};

}  // namespace vz
