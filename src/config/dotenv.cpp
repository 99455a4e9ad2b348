#include "config/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "shell/utf8.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

// The only names the program reads from ".env" files.
constexpr std::array<std::string_view, 2> kNames = {"OPENROUTER_MODEL", "OPENROUTER_API_KEY"};

struct Kept {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

Kept& kept() {
  static Kept k;
  return k;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_name_start(char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_name_char(char c) {
  return is_name_start(c) || c == '.' || (c >= '0' && c <= '9');
}

// After a closing quote only blanks or a comment may follow.
bool rest_is_empty(std::string_view rest) {
  rest = trim_left(rest);
  return rest.empty() || rest.front() == '#';
}

enum class LineKind { Nothing, Variable, Invalid };

struct Line {
  LineKind kind = LineKind::Nothing;
  std::string name;
  std::string value;
};

std::optional<std::string> parse_value(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    const auto end = v.find('\'', 1);
    if (end == std::string_view::npos || !rest_is_empty(v.substr(end + 1))) return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (!rest_is_empty(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c == '\\' && i + 1 < v.size()) {
        const char e = v[++i];
        switch (e) {
          case 'n':
            out.push_back('\n');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case '\\':
          case '"':
          case '\'':
          case '$':
            out.push_back(e);
            break;
          default:
            out.push_back('\\');
            out.push_back(e);
        }
        continue;
      }
      out.push_back(c);
    }
    return std::nullopt;  // no closing quote on this line
  }
  // Unquoted: a number sign after a blank starts a comment.
  std::size_t end = v.size();
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && is_blank(v[i - 1])) {
      end = i;
      break;
    }
  }
  return std::string(trim_right(v.substr(0, end)));
}

Line parse_line(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  s = trim_left(s);
  if (s.empty() || s.front() == '#') return {};
  if (s.starts_with("export") && s.size() > 6 && is_blank(s[6])) s = trim_left(s.substr(6));
  std::size_t n = 0;
  if (s.empty() || !is_name_start(s.front())) return {LineKind::Invalid, {}, {}};
  while (n < s.size() && is_name_char(s[n])) ++n;
  Line line{LineKind::Variable, std::string(s.substr(0, n)), {}};
  s = trim_left(s.substr(n));
  if (s.empty() || s.front() != '=') return {LineKind::Invalid, {}, {}};
  auto value = parse_value(trim_left(s.substr(1)));
  if (!value || !is_utf8(*value)) return {LineKind::Invalid, {}, {}};
  line.value = std::move(*value);
  return line;
}

using Values = std::map<std::string, std::string, std::less<>>;

// Why another user could have written the file, or nothing when only this user (or root) could:
// OpenSSH's rule for its own files.
std::optional<std::string> untrusted(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", neither this user nor root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by its group or others (mode ") + mode + ")";
  }
  return std::nullopt;
}

struct Search {
  Values values;
  std::vector<SkippedDotenv> skipped;
  std::set<std::pair<dev_t, ino_t>> passed_over;  // "../.env" may be met again on the way up
};

enum class Found { Nothing, Read, PassedOver };

// Adds what one file gives for the names the program reads, without replacing what the search
// already holds.
Found read_file(const fs::path& path, Search& search) {
  // Not blocking, so a FIFO by that name cannot stop the start; it is no regular file anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? Found::Read : Found::Nothing;  // there, but unreadable
  }
  struct stat st {};
  // The checks are made on the file that was opened, so it cannot be swapped in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Found::Nothing;
  }
  if (auto why = untrusted(st)) {
    ::close(fd);
    if (search.passed_over.emplace(st.st_dev, st.st_ino).second)
      search.skipped.push_back({path.lexically_normal(), std::move(*why)});
    return Found::PassedOver;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  std::string_view rest(text);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  Values mine;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view raw = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    Line line = parse_line(raw);
    if (line.kind == LineKind::Invalid) break;
    if (line.kind == LineKind::Variable)
      mine.try_emplace(std::move(line.name), std::move(line.value));
  }
  for (auto name : kNames) {
    if (auto it = mine.find(name); it != mine.end())
      search.values.try_emplace(it->first, it->second);
  }
  return Found::Read;
}

}  // namespace

std::vector<SkippedDotenv> load_dotenv_files(const std::filesystem::path& cwd) {
  Search search;
  read_file(cwd / ".." / ".env", search);
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    // A file passed over counts as not there: the search goes on to the parent folder.
    if (read_file(dir / ".env", search) == Found::Read) break;
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  k.values = std::move(search.values);
  return std::move(search.skipped);
}

void take_chat_variables_from_environment() {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  for (auto name : kNames) {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str()); v && is_utf8(v))
      k.values.insert_or_assign(key, std::string(v));
    ::unsetenv(key.c_str());
  }
}

std::optional<std::string> config_env(std::string_view name) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v && is_utf8(v)) return std::string(v);
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  if (auto it = k.values.find(name); it != k.values.end()) return it->second;
  return std::nullopt;
}

}  // namespace vz
