#pragma once
// Builds gzip-compressed tar archives in memory, entry by entry, including the kinds a package
// must never hold: sparse entries and an archive that ends inside an entry.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>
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
  // A file whose header declares this size: sparse holds `data` at offset 0 of a file that large;
  // otherwise the archive ends right after `data`, inside the entry.
  std::int64_t declared_size = -1;
  bool sparse = false;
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
inline TarEntry tar_sparse(std::string path, std::string data, std::int64_t size) {
  return {std::move(path), AE_IFREG, std::move(data), "", 0644, false, size, true};
}
inline TarEntry tar_cut_short(std::string path, std::string data, std::int64_t size) {
  return {std::move(path), AE_IFREG, std::move(data), "", 0644, false, size, false};
}

inline std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(bytes.size() + (std::size_t{1} << 16));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

inline std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries) {
  std::vector<std::uint8_t> out(std::size_t{8} << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Unblocked, so `used` is exact after each call and an archive can be cut inside an entry.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  std::optional<size_t> cut;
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
    const bool data = t.type == AE_IFREG && !t.hard;
    archive_entry_set_size(e, t.declared_size >= 0 ? t.declared_size : data ? t.data.size() : 0);
    if (t.sparse) archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(t.data.size()));
    archive_write_header(a, e);
    if (data) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
    if (t.declared_size >= 0 && !t.sparse) {
      cut = used;
      break;
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(cut.value_or(used));
  return gzip(out);
}

// The list of what else a package installs, one path a line, as scripts/release writes it.
inline std::string file_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += p + "\n";
  return out;
}

// A package as the release script makes it: the program, the two companions, resources/ and the
// list of them.
inline std::vector<TarEntry> program_entries(const std::string& marker) {
  return {tar_dir("./"),
          tar_file("./vozelle", "#!/bin/sh\necho " + marker + "\n", 0755),
          tar_file("./whisper-server", "server " + marker, 0755),
          tar_file("./whisper-cli", "cli " + marker, 0755),
          tar_dir("./resources/"),
          tar_file("./resources/vad.bin", "vad " + marker),
          tar_file("./package-files", file_list({"vozelle", "whisper-server", "whisper-cli",
                                                 "resources", "resources/vad.bin"}))};
}

}  // namespace vz::test
