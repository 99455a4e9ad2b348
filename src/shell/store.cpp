#include "shell/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/log.h"

namespace vz::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vozelle_lib::store";

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

std::string failure(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + errno_text(err);
}

struct Loaded {
  Json members = Json::object();
  // The file existed but gave no JSON object; it must not be overwritten unseen.
  bool keep_aside = false;
};

Loaded read_store_file(const fs::path& path) {
  Loaded out;
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return out;
  if (st.type() != fs::file_type::regular) {
    out.keep_aside = true;
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    out.keep_aside = true;
    return out;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = std::move(text).str();
  if (content.empty()) return out;  // nothing the user could lose
  // Text nested too deep for the program to copy counts as unreadable, like any other non-object.
  Json parsed = nests_deeper_than(content)
                    ? Json()
                    : Json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    out.keep_aside = true;
    return out;
  }
  out.members = std::move(parsed);
  return out;
}

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(failure("cannot create", folder.parent_path(), ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure("cannot create", folder, errno));
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("cannot write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes into a fresh owner-only file beside the target, flushes it to disk and renames it over
// the target, so a reader sees either the old file or the new one, never a part.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text) {
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(failure("cannot create", temp, errno));
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(message));
  };
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(failure("cannot protect", temp, err));
  }
  if (auto w = write_all(fd, text, temp); !w) {
    ::close(fd);
    return fail(w.error());
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(failure("cannot flush", temp, err));
  }
  if (::close(fd) != 0) return fail(failure("cannot close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(failure("cannot replace", target, errno));
  // Makes the rename itself durable; the file is already complete either way.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::int64_t unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class JsonFileStore final : public Store {
 public:
  JsonFileStore(fs::path folder, std::string name, Loaded loaded)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        members_(std::move(loaded.members)),
        keep_aside_(loaded.keep_aside) {}

  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    auto it = members_.find(key);
    if (it == members_.end()) return std::nullopt;
    return *it;
  }
  bool has(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    return members_.contains(key);
  }
  void set(const std::string& key, Json value) override {
    std::lock_guard lock(mutex_);
    members_[key] = std::move(value);
  }
  bool erase(const std::string& key) override {
    std::lock_guard lock(mutex_);
    return members_.erase(key) > 0;
  }

  // Holds the lock for the whole write so that two saves cannot land out of order.
  std::expected<void, std::string> save() override {
    std::lock_guard lock(mutex_);
    if (auto f = ensure_private_folder(folder_); !f) return f;
    const fs::path target = folder_ / name_;
    if (keep_aside_) {
      const std::string aside = name_ + ".corrupt-" + std::to_string(unix_ms());
      if (::rename(target.c_str(), (folder_ / aside).c_str()) == 0) {
        log::warn(kLogTarget, name_ + " held no JSON object; it was kept as " + aside);
      } else if (errno != ENOENT) {
        return std::unexpected(failure("cannot move aside", target, errno));
      }
      keep_aside_ = false;
    }
    // Text that is not valid UTF-8 (a recogniser can split a character) must not make every
    // later save fail: it is written with replacement characters.
    std::string text = members_.dump(2, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    return replace_file(target, text);
  }

 private:
  const fs::path folder_;
  const std::string name_;
  mutable std::mutex mutex_;
  Json members_;
  bool keep_aside_;
};

// What an earlier version, another program or a restored backup left readable by others is made
// owner-only as soon as the program opens it; links are left alone.
void make_owner_only(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const bool fits = mode == 0700 ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!fits || (st.st_mode & 07777) == mode) return;
  if (::chmod(path.c_str(), mode) != 0)
    log::warn(kLogTarget, failure("cannot make owner-only:", path, errno));
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

JsonFileStoreService::JsonFileStoreService(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::expected<std::shared_ptr<Store>, std::string> JsonFileStoreService::open(
    const std::string& name) {
  if (!is_plain_file_name(name))
    return std::unexpected("invalid store name: a store is one plain file name in the data folder");
  if (folder_.empty() || folder_.is_relative())
    return std::unexpected(std::string("the data folder could not be determined"));
  std::lock_guard lock(mutex_);
  auto& slot = open_[name];
  if (!slot) {
    make_owner_only(folder_, 0700);
    make_owner_only(folder_ / name, 0600);
    slot = std::make_shared<JsonFileStore>(folder_, name, read_store_file(folder_ / name));
  }
  return slot;
}

}  // namespace vz::shell
