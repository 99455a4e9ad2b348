#pragma once
// Optional ".env" files that give the defaults of the OpenRouter model and key.
//
// Only OPENROUTER_MODEL and OPENROUTER_API_KEY are taken from them, and they are kept in this
// process only: they never enter the process environment, and the same two are taken out of it at
// start, so no child process of any kind inherits the key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

// A ".env" passed over because another user could have written it.
struct SkippedDotenv {
  std::filesystem::path path;
  std::string reason;
};

// Reads "../.env" relative to `cwd`, then the first regular file ".env" in `cwd` or one of its
// parents, and keeps what they give (replacing what an earlier call kept). Within one file the
// first occurrence of a name wins, and "../.env" wins over the nearer file. A line that cannot be
// parsed ends the reading of that file; every failure is ignored.
//
// A file is read only when this user or root owns it and neither its group nor others may write
// it; any other is passed over as if it were not there (the search goes on) and returned, once
// per file, for the log, which is not set up yet when this runs.
std::vector<SkippedDotenv> load_dotenv_files(const std::filesystem::path& cwd);

// Moves OPENROUTER_MODEL and OPENROUTER_API_KEY from the process environment into what
// config_env answers (a valid UTF-8 value there still wins over the files). Call at start, after
// load_dotenv_files and before any other thread exists.
void take_chat_variables_from_environment();

// The value of a configuration variable: the process environment when it holds valid UTF-8 there
// (an empty value included), else what was taken from it, else what the ".env" files gave, else
// nothing.
std::optional<std::string> config_env(std::string_view name);

}  // namespace vz
