#include <gtest/gtest.h>

#include "shell/json.h"

namespace vz {
namespace {

std::string nested(std::size_t n, char open = '[', char close = ']') {
  return std::string(n, open) + std::string(n, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"", 1, false},
      {"42", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {nested(256), kMaxJsonDepth, false},
      {nested(257), kMaxJsonDepth, true},
      {R"({"a":{"b":[1,{"c":[]}]}})", 5, false},
      {R"({"a":{"b":[1,{"c":[]}]}})", 4, true},
      // Siblings do not add up: depth goes back down at each close.
      {"[[],[],[],[]]", 2, false},
      // Brackets in strings, escaped quotes and backslashes are text.
      {R"(["[[[[", "\"[[[[", "\\", "{{{{"])", 1, false},
      {R"(["\\"[[])", 2, true},
      // An unterminated string hides what follows; the parser refuses such text anyway.
      {"[\"" + nested(300), 1, false},
      {std::string(60000, '{'), kMaxJsonDepth, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper)
        << c.text.substr(0, 40) << " / " << c.limit;
  EXPECT_EQ(too_deep_error(), "JSON nested deeper than 256 levels");
}

}  // namespace
}  // namespace vz
