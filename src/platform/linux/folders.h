#pragma once
// The per-user folders on Linux, from the XDG base directories.
#include <cstddef>
#include <filesystem>

#include "platform/ports.h"

namespace vz::platform {

// data_home: $XDG_DATA_HOME or ~/.local/share; state_home: $XDG_STATE_HOME or ~/.local/state;
// temp: "$XDG_RUNTIME_DIR/vozelle", else (no runtime folder, or that one refused)
// "$XDG_CACHE_HOME (or ~/.cache)/vozelle/tmp"; created 0700, refused with a warning when it is a
// symbolic link or not a folder of this user, or when a socket file named with
// `longest_socket_name` characters would not fit a socket address in it (0: no sockets), and
// empty when both are refused;
// home: $HOME; exe_dir: the folder of /proc/self/exe. Relative values in these variables are
// ignored, as the XDG rules say; a folder that cannot be determined is empty.
Folders linux_folders(std::size_t longest_socket_name = 0);

// The folder of the store files: data_home/"app.vozelle" (empty when data_home is).
std::filesystem::path store_dir(const Folders& folders);
// The log folder: state_home/"app.vozelle"/"logs" (empty when state_home is).
std::filesystem::path log_dir(const Folders& folders);

}  // namespace vz::platform
