#pragma once
// The page channel as the command layer sees it: one request per page invoke, one reply each.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "shell/json.h"

namespace vz::shell {

using Bytes = std::vector<std::uint8_t>;

// Accepts exactly one reply; later ones are ignored. Safe to call from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(const Json& value) = 0;
  virtual void error(const std::string& text) = 0;
};

struct Request {
  std::string name;
  // A JSON value (normally an object of camelCase argument keys) or a raw byte body.
  using Payload = std::variant<Json, Bytes>;
  Payload payload;
  std::map<std::string, std::string> headers;  // header names in lower case
  std::string label;                           // the calling window
  std::shared_ptr<Reply> reply;
};

// Returns whether the name was a command; when it was not, the channel itself rejects the call
// with "Command {name} not found".
using CommandHandler = std::function<bool(Request&&)>;

}  // namespace vz::shell
