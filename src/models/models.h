#pragma once
// The recognition models the program offers, where their files live, and their downloads.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/ports.h"
#include "shell/json.h"

namespace vz {

// The catalogue, in the order of the models pane and of the name test of a download.
inline constexpr std::array<std::string_view, 5> MODEL_NAMES = {"tiny", "base", "small", "medium",
                                                                "large-v3-turbo"};

bool is_catalogue_model(std::string_view name);

// True when `name` can be put into a file name without leaving the models folder: not empty, no
// separator, no NUL, not "." or "..". Callers that take a model name from the settings check it
// before they turn it into a path.
bool is_plain_model_name(std::string_view name);

// <data home>/vozelle/models/ggml-<name>.bin; the home folder stands in for a missing data home,
// and an empty base makes the path relative. Creates the models folder when it is missing; never
// fails (a later open reports what went wrong). The name is inserted unchanged.
std::filesystem::path model_file_path(const platform::Folders& folders, std::string_view name);
std::filesystem::path model_file_path(App& app, std::string_view name);

struct ModelInfo {
  std::string name;
  bool exists = false;
  std::uint64_t size = 0;  // bytes on disk, 0 when absent
  std::string path;        // UTF-8; bytes without a text form become U+FFFD
};

// {"name", "exists", "size", "path"}, in that order.
Json serialize_model_info(const ModelInfo& info);
std::vector<ModelInfo> list_models(App& app);

// Command get_models: the catalogue with what is on disk, as a JSON list.
Json get_models(App& app);

// Where model files are fetched from: the build setting, or VOZELLE_TEST_MODEL_REPOSITORY when
// libcurl reads it as an http(s) address on this machine with no user, query or fragment
// (shell/loopback_url.h; anything else is ignored with a warning). No trailing slash.
std::string model_repository();
// The choice itself, for a given value of the variable.
std::string choose_model_repository(const char* env_value, std::string_view built_in);

// <repository>/resolve/main/ggml-<name>.bin
std::string model_download_url(std::string_view repository, std::string_view name);

struct DownloadOptions {
  std::string repository = model_repository();
  // Redirects are followed to https addresses only; tests on loopback allow plain http as well.
  bool allow_plain_redirects = false;
  std::chrono::seconds timeout{600};  // the whole transfer, connect to last byte
  // Runs after a successful download so the tray's model submenu sees the new file.
  std::function<void(App&)> on_success;  // empty: rebuild_tray_menu
};

// Command download_model: fetches the model into its file and returns the file's path once the
// download has ended. The body goes to "ggml-<name>.bin.part", which replaces the model file only
// when it is complete; on any failure or a cancel the part file is removed and an existing model
// file is left as it was. A second download of a name that is still downloading is refused.
// Emits "model-download-progress" after each block when the server announced a length.
std::expected<std::string, std::string> download_model(App& app, const std::string& name);
std::expected<std::string, std::string> download_model(App& app, const std::string& name,
                                                       const DownloadOptions& options);

// Sets the cancel flag of a running download; false when none runs under that name. The entry
// stays until the download itself ends.
bool cancel_model_download(CancelFlags& downloads, const std::string& name);
// Command cancel_download_model.
bool cancel_download_model(App& app, const std::string& name);

}  // namespace vz
