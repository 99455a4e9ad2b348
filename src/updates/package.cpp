#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::updates {
namespace fs = std::filesystem;
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The entry's path as components, with "." components and a leading "./" dropped; nothing when
// it is absolute or climbs with "..".
std::optional<std::vector<std::string>> relative_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

using Parts = std::vector<std::string>;

// The links unpacked so far: where each one is (its path's components) and its target text.
using Links = std::map<Parts, std::string>;

// Symbolic links followed while reading one path before it counts as a loop, as the kernel counts.
constexpr int kMaxLinkHops = 40;

enum class Resolved { Inside, Outside, Unknown };

// Reads `target` from the folder `at` the way the kernel would, through the links unpacked so
// far, and leaves in `at` where it ends. A component that something still to come could turn
// into a link would decide the rest of the path, so every component read through must already
// be an unpacked folder or link.
Resolved resolve_link(int root, const Links& links, Parts& at, std::string_view target, int& hops) {
  if (target.empty() || target.starts_with('/')) return Resolved::Outside;
  bool at_is_folder = true;  // `at` is the root or a folder the walk has seen
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (!at_is_folder) {
      std::string path;
      for (const auto& p : at) path += (path.empty() ? "" : "/") + p;
      struct stat st {};
      if (::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return Resolved::Unknown;
      at_is_folder = true;
    }
    if (part == "..") {
      if (at.empty()) return Resolved::Outside;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    at_is_folder = false;
    if (auto link = links.find(at); link != links.end()) {
      if (++hops > kMaxLinkHops) return Resolved::Unknown;
      at.pop_back();
      if (auto r = resolve_link(root, links, at, link->second, hops); r != Resolved::Inside)
        return r;
      at_is_folder = at.empty();
    }
  }
  return Resolved::Inside;
}

// Opens each folder of the first `count` parts below `root`, making a missing one, without ever
// following a link.
std::expected<Fd, std::string> open_parent(int root, const std::vector<std::string>& parts,
                                           std::size_t count) {
  Fd dir(::dup(root));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(dir.get(), name, flags));
    if (!next.ok() && errno == ENOENT && ::mkdirat(dir.get(), name, 0755) == 0)
      next = Fd(::openat(dir.get(), name, flags));
    if (!next.ok()) return std::unexpected(errno_text("package folder " + parts[i]));
    dir = std::move(next);
  }
  return dir;
}

std::expected<void, std::string> write_file(archive* a, int parent, const std::string& name,
                                            mode_t mode) {
  Fd out(
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.ok()) return std::unexpected(errno_text("package file " + name));
  for (;;) {
    const void* block;
    size_t size;
    la_int64_t offset;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return std::unexpected("package file " + name + ": " + archive_error_string(a));
    for (const char* p = static_cast<const char*>(block); size > 0;) {
      const ssize_t n = ::write(out.get(), p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text("package file " + name));
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
    return std::unexpected(errno_text("package file " + name));
  return {};
}

// What unpacking has learnt so far: the uncompressed size of the whole archive and the links made.
struct Unpacking {
  archive* a;
  int root;
  la_int64_t total_bytes;
  Links links;
};

std::expected<void, std::string> unpack_entry(Unpacking& u, archive_entry* e) {
  const char* raw_path = archive_entry_pathname(e);
  const std::string shown = raw_path ? raw_path : "";
  auto parts = relative_components(shown);
  if (!parts) return std::unexpected("package entry outside the folder: " + shown);
  if (archive_entry_hardlink(e) != nullptr)
    return std::unexpected("package entry is a hard link: " + shown);
  // A sparse entry declares a size its data never backs, and an entry larger than what follows
  // its header cannot be whole: both are refused before anything is written.
  if (archive_entry_sparse_count(e) > 0)
    return std::unexpected("package entry is sparse: " + shown);
  if (archive_entry_size_is_set(e) &&
      archive_entry_size(e) > u.total_bytes - archive_filter_bytes(u.a, 0))
    return std::unexpected("package entry is larger than the rest of the package: " + shown);
  const mode_t type = archive_entry_filetype(e);
  if (parts->empty()) {
    if (type == AE_IFDIR) return {};  // the folder itself
    return std::unexpected("package entry without a name: " + shown);
  }
  const mode_t mode = archive_entry_perm(e) & 0755;
  auto parent = open_parent(u.root, *parts, parts->size() - 1);
  if (!parent) return std::unexpected(parent.error());
  const std::string& name = parts->back();
  switch (type) {
    case AE_IFDIR: {
      if (::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("package folder " + shown));
      struct stat st {};
      if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        return std::unexpected("package folder " + shown + " is not a folder");
      if (::fchmodat(parent->get(), name.c_str(), mode | 0700, 0) != 0)
        return std::unexpected(errno_text("package folder " + shown));
      return {};
    }
    case AE_IFREG:
      return write_file(u.a, parent->get(), name, mode);
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      Parts at(parts->begin(), parts->end() - 1);
      int hops = 0;
      switch (target == nullptr ? Resolved::Outside
                                : resolve_link(u.root, u.links, at, target, hops)) {
        case Resolved::Inside:
          break;
        case Resolved::Outside:
          return std::unexpected("package link leaves the folder: " + shown);
        case Resolved::Unknown:
          return std::unexpected(
              "package link points through what is not an unpacked folder or link: " + shown);
      }
      if (::symlinkat(target, parent->get(), name.c_str()) != 0)
        return std::unexpected(errno_text("package link " + shown));
      u.links.emplace(std::move(*parts), target);
      return {};
    }
    default:
      return std::unexpected("package entry is not a file, folder or link: " + shown);
  }
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::expected<ArchivePtr, std::string> open_archive(std::span<const std::uint8_t> bytes,
                                                    bool as_tar) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  if (as_tar)
    archive_read_support_format_tar(a.get());
  else
    archive_read_support_format_raw(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string("package: ") + archive_error_string(a.get()));
  return a;
}

// The size of the archive once decompressed, which bounds what any entry in it can hold.
std::expected<la_int64_t, std::string> uncompressed_size(std::span<const std::uint8_t> bytes) {
  auto a = open_archive(bytes, false);
  if (!a) return std::unexpected(a.error());
  archive_entry* e = nullptr;
  if (archive_read_next_header(a->get(), &e) != ARCHIVE_OK)
    return std::unexpected(std::string("package: ") + archive_error_string(a->get()));
  la_int64_t total = 0;
  for (;;) {
    const void* block;
    size_t size;
    la_int64_t offset;
    const int r = archive_read_data_block(a->get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) return total;
    if (r != ARCHIVE_OK)
      return std::unexpected(std::string("package: ") + archive_error_string(a->get()));
    total += static_cast<la_int64_t>(size);
  }
}

}  // namespace

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> bytes,
                                                const fs::path& dest) {
  auto total = uncompressed_size(bytes);
  if (!total) return std::unexpected(total.error());
  auto a = open_archive(bytes, true);
  if (!a) return std::unexpected(a.error());
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return std::unexpected(errno_text("package folder " + dest.string()));
  Unpacking u{a->get(), root.get(), *total, {}};
  archive_entry* e = nullptr;
  bool any = false;
  for (;;) {
    const int r = archive_read_next_header(u.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(std::string("package: ") + archive_error_string(u.a));
    if (auto ok = unpack_entry(u, e); !ok) return ok;
    any = true;
  }
  if (!any) return std::unexpected(std::string("package: the archive is empty"));
  return {};
}

namespace {

// What `folder` holds beyond its file list: the first such path (relative, in sorted order), or
// nothing when the list names everything; an error when there is no list.
std::expected<std::optional<std::string>, std::string> first_unlisted(const fs::path& folder) {
  const fs::path list_path = folder / kFileListName;
  struct stat st {};
  if (::lstat(list_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("has no " + std::string(kFileListName) + " list");
  std::ifstream in(list_path);
  std::set<std::string> listed{std::string(kFileListName)};
  for (std::string line; std::getline(in, line);) {
    std::string_view path = line;
    if (path.ends_with('\r')) path.remove_suffix(1);
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!path.empty()) listed.emplace(path);
  }
  std::error_code ec;
  std::optional<std::string> first;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string path = it->path().lexically_relative(folder).string();
    if (!listed.contains(path) && (!first || path < *first)) first = std::move(path);
  }
  if (ec) return std::unexpected("cannot be read: " + ec.message());
  return first;
}

}  // namespace

fs::path previous_folder(const fs::path& app_dir) {
  fs::path dir = app_dir;
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.string() + ".previous";
}

std::expected<void, std::string> install_package(std::span<const std::uint8_t> archive,
                                                 const fs::path& app_dir_in,
                                                 const std::string& executable) {
  fs::path app_dir = app_dir_in;
  if (!app_dir.has_filename()) app_dir = app_dir.parent_path();
  struct stat st {};
  if (::lstat(app_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("the program folder is not a folder: " + app_dir.string());
  // Whatever else the folder holds would move aside with it, and go at the next start.
  auto unlisted = first_unlisted(app_dir);
  if (!unlisted || *unlisted)
    return std::unexpected(
        "cannot update: " + app_dir.string() + " " +
        (unlisted ? "holds " + **unlisted + ", which no package installed" : unlisted.error()) +
        "; an update replaces the whole folder");

  // mkdtemp makes the folder 0700, so nothing else reads or changes it while it fills.
  std::string tmpl =
      (app_dir.parent_path() / ("." + app_dir.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(errno_text("update folder"));
  const fs::path fresh = tmpl;
  auto discard = [&fresh] {
    std::error_code ec;
    fs::remove_all(fresh, ec);
  };
  if (auto ok = unpack_package(archive, fresh); !ok) {
    discard();
    return ok;
  }
  // A package without the program would leave nothing to start.
  struct stat exe {};
  if (::lstat((fresh / executable).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
      (exe.st_mode & S_IXUSR) == 0) {
    discard();
    return std::unexpected("the package holds no executable " + executable);
  }
  // Without a true list the next update would refuse this folder.
  auto extra = first_unlisted(fresh);
  if (!extra || *extra) {
    discard();
    return std::unexpected(extra ? "the package holds " + **extra + ", which its " +
                                       std::string(kFileListName) + " list does not name"
                                 : "the package " + extra.error());
  }
  std::error_code ec;
  if (::chmod(fresh.c_str(), st.st_mode & 07777) != 0) {
    discard();
    return std::unexpected(errno_text("update folder"));
  }

  const fs::path previous = previous_folder(app_dir);
  fs::remove_all(previous, ec);
  if (ec) {
    discard();
    return std::unexpected("cannot remove " + previous.string() + ": " + ec.message());
  }
  if (::rename(app_dir.c_str(), previous.c_str()) != 0) {
    const std::string why = errno_text("cannot move the program folder aside");
    discard();
    return std::unexpected(why);
  }
  if (::rename(fresh.c_str(), app_dir.c_str()) != 0) {
    const std::string why = errno_text("cannot move the new program folder in");
    ::rename(previous.c_str(), app_dir.c_str());
    discard();
    return std::unexpected(why);
  }
  return {};
}

}  // namespace vz::updates
