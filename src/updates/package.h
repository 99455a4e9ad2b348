#pragma once
// Installing a package: a compressed tar archive of the program's folder, unpacked into a
// private folder beside it and swapped in with renames.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vz::updates {

// The file in a package's top folder that names, one relative path a line, everything else the
// package installs. An update replaces the whole program folder, so it only replaces a folder
// that holds nothing else.
inline constexpr std::string_view kFileListName = "package-files";

// Unpacks `archive` into the empty folder `dest`. Only regular files, folders and relative links
// that stay inside `dest` are taken; an absolute path, a ".." component, a link leaving the
// folder (read through the links before it), a link read through something not yet unpacked, a
// hard link, a device, a fifo, a sparse file, an entry larger than the rest of the archive, a
// duplicate or a path through a link refuses the whole package. Permission bits above 0755 are
// dropped.
std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& dest);

// Checks that `app_dir` holds only what its file list names, unpacks into a new private folder
// beside it, checks that this holds the program `executable` (a file name) and only what its own
// list names, then renames `app_dir` to "<app_dir>.previous" (replacing an older one) and the new
// folder to `app_dir`. On any failure `app_dir` is left as it was and the new folder is removed.
std::expected<void, std::string> install_package(std::span<const std::uint8_t> archive,
                                                 const std::filesystem::path& app_dir,
                                                 const std::string& executable);

// "<app_dir>.previous", kept from the last install until the next start.
std::filesystem::path previous_folder(const std::filesystem::path& app_dir);

}  // namespace vz::updates
