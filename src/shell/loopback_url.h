#pragma once
// Addresses of this machine, as libcurl reads them. Test variables may point a client at a
// stand-in server on loopback; whether an address is one is decided on the host that libcurl
// itself parses out of it, the host it will connect to, never on how the text begins (in
// "https://localhost:1@198.51.100.7" the host is 198.51.100.7).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vz::shell {

// Whether libcurl reads `url` with one of `schemes` and the host 127.0.0.1, localhost or [::1]
// (numeric forms such as 127.1 it reads as 127.0.0.1).
bool is_loopback_url(std::string_view url, std::initializer_list<std::string_view> schemes);

// `value` as the base address of a loopback stand-in: one of `schemes`, a loopback host as above,
// an optional port other than 0 and, with `path_allowed`, a path; no user, password, query or
// fragment; and written exactly as libcurl writes it back, apart from a final "/", so that no
// part of it reads one way here and another way in the request. Returned without a final "/".
std::optional<std::string> loopback_base_url(std::string_view value,
                                             std::initializer_list<std::string_view> schemes,
                                             bool path_allowed);

}  // namespace vz::shell
