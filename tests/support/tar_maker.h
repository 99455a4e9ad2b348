#pragma once
// Builds gzip-compressed tar archives in memory, entry by entry, including the kinds a package
// must never hold.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vz::test {

struct TarEntry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;    // file contents
  std::string target;  // link target (symbolic or hard)
  mode_t perm = 0644;
  bool hard = false;
};
inline TarEntry tar_file(std::string path, std::string data, mode_t perm = 0644) {
  return {std::move(path), AE_IFREG, std::move(data), "", perm, false};
}
inline TarEntry tar_dir(std::string path) {
  return {std::move(path), AE_IFDIR, "", "", 0755, false};
}
inline TarEntry tar_link(std::string path, std::string target) {
  return {std::move(path), AE_IFLNK, "", std::move(target), 0777, false};
}
inline TarEntry tar_hard_link(std::string path, std::string target) {
  return {std::move(path), AE_IFREG, "", std::move(target), 0644, true};
}
inline TarEntry tar_special(std::string path, mode_t type) {
  return {std::move(path), type, "", "", 0644, false};
}

inline std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries) {
  std::vector<std::uint8_t> out(std::size_t{8} << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    if (t.hard)
      archive_entry_set_hardlink(e, t.target.c_str());
    else if (t.type == AE_IFLNK)
      archive_entry_set_symlink(e, t.target.c_str());
    if (t.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_size(e, t.type == AE_IFREG && !t.hard ? t.data.size() : 0);
    archive_write_header(a, e);
    if (t.type == AE_IFREG && !t.hard) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A package as the release script makes it: the program, the two companions and resources/.
inline std::vector<TarEntry> program_entries(const std::string& marker) {
  return {tar_dir("./"),
          tar_file("./vozelle", "#!/bin/sh\necho " + marker + "\n", 0755),
          tar_file("./whisper-server", "server " + marker, 0755),
          tar_file("./whisper-cli", "cli " + marker, 0755),
          tar_dir("./resources/"),
          tar_file("./resources/vad.bin", "vad " + marker)};
}

}  // namespace vz::test
