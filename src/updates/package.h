#pragma once
// Installing a package: a compressed tar archive of the program's folder, unpacked into a
// private folder beside it and swapped in with renames.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace vz::updates {

// Unpacks `archive` into the empty folder `dest`. Only regular files, folders and relative links
// that stay inside `dest` are taken; an absolute path, a ".." component, a link leaving the
// folder, a hard link, a device, a fifo, a duplicate or a path through a link refuses the whole
// package. Permission bits above 0755 are dropped.
std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& dest);

// Unpacks into a new private folder beside `app_dir`, checks that it holds the program
// `executable` (a file name), then renames `app_dir` to
// "<app_dir>.previous" (replacing an older one) and the new folder to `app_dir`. On any failure
// `app_dir` is left as it was and the new folder is removed.
std::expected<void, std::string> install_package(std::span<const std::uint8_t> archive,
                                                 const std::filesystem::path& app_dir,
                                                 const std::string& executable);

// "<app_dir>.previous", kept from the last install until the next start.
std::filesystem::path previous_folder(const std::filesystem::path& app_dir);

}  // namespace vz::updates
