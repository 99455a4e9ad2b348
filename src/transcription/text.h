#pragma once
// Text forms shared by the recognisers: bytes from child processes and paths are not always UTF-8.
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/utf8.h"

namespace vz {

// A path as text for an argument list or a log line.
std::string path_text(const std::filesystem::path& p);
// Enclosed in double quotes, with quotes, backslashes and control characters escaped by a
// backslash and invalid bytes shown as \xNN.
std::string quoted_text(std::string_view bytes);

}  // namespace vz
