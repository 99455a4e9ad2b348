#pragma once
// HTTP status codes as people read them in error texts.
#include <string>
#include <string_view>

namespace vz::shell {

// The standard reason phrase of `code` ("Not Found" for 404); empty for a code without one.
std::string_view http_reason_phrase(long code);
// The code, a blank and its reason phrase: "404 Not Found", or "599 <unknown status code>".
std::string http_status_display(long code);

}  // namespace vz::shell
