#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

// A link target stays inside the folder when, read from the link's own folder, it never climbs
// above the root. Links are never followed while unpacking, so the text alone decides.
bool link_stays_inside(std::size_t link_depth, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(link_depth);
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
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

std::expected<void, std::string> write_file(archive* a, archive_entry* e, int parent,
                                            const std::string& name, mode_t mode) {
  Fd out(
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.ok()) return std::unexpected(errno_text("package file " + name));
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return std::unexpected("package file " + name + ": " + archive_error_string(a));
    if (::lseek(out.get(), offset, SEEK_SET) < 0)
      return std::unexpected(errno_text("package file " + name));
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
  // A sparse tail leaves the file short of its recorded size.
  if (archive_entry_size_is_set(e) && ::ftruncate(out.get(), archive_entry_size(e)) != 0)
    return std::unexpected(errno_text("package file " + name));
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
    return std::unexpected(errno_text("package file " + name));
  return {};
}

std::expected<void, std::string> unpack_entry(archive* a, archive_entry* e, int root) {
  const char* raw_path = archive_entry_pathname(e);
  const std::string shown = raw_path ? raw_path : "";
  auto parts = relative_components(shown);
  if (!parts) return std::unexpected("package entry outside the folder: " + shown);
  if (archive_entry_hardlink(e) != nullptr)
    return std::unexpected("package entry is a hard link: " + shown);
  const mode_t type = archive_entry_filetype(e);
  if (parts->empty()) {
    if (type == AE_IFDIR) return {};  // the folder itself
    return std::unexpected("package entry without a name: " + shown);
  }
  const mode_t mode = archive_entry_perm(e) & 0755;
  auto parent = open_parent(root, *parts, parts->size() - 1);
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
      return write_file(a, e, parent->get(), name, mode);
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr || !link_stays_inside(parts->size() - 1, target))
        return std::unexpected("package link leaves the folder: " + shown);
      if (::symlinkat(target, parent->get(), name.c_str()) != 0)
        return std::unexpected(errno_text("package link " + shown));
      return {};
    }
    default:
      return std::unexpected("package entry is not a file, folder or link: " + shown);
  }
}

}  // namespace

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> bytes,
                                                const fs::path& dest) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string("package: ") + archive_error_string(a.get()));
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return std::unexpected(errno_text("package folder " + dest.string()));
  archive_entry* e = nullptr;
  bool any = false;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(std::string("package: ") + archive_error_string(a.get()));
    if (auto ok = unpack_entry(a.get(), e, root.get()); !ok) return ok;
    any = true;
  }
  if (!any) return std::unexpected(std::string("package: the archive is empty"));
  return {};
}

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
