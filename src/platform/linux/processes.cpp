#include "platform/linux/processes.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vz::platform {
namespace {

std::optional<std::uint32_t> real_uid(const std::string& status) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::uint64_t uid = 0;
    if (fields >> uid && uid <= UINT32_MAX) return static_cast<std::uint32_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<ProcessInfo> ProcProcessTable::find(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  auto status = read_text(dir / "status");
  if (!status) return std::nullopt;
  auto uid = real_uid(*status);
  if (!uid) return std::nullopt;

  std::string name;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  if (!ec) {
    name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  } else if (auto comm = read_text(dir / "comm")) {
    name = *comm;
    if (!name.empty() && name.back() == '\n') name.pop_back();
  } else {
    return std::nullopt;
  }
  return ProcessInfo{pid, std::move(name), *uid};
}

std::vector<ProcessInfo> ProcProcessTable::by_name(const std::string& name) {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::int64_t pid = 0;
    auto [ptr, err] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (err != std::errc() || ptr != entry.data() + entry.size()) continue;
    if (auto info = find(pid); info && info->name == name) out.push_back(std::move(*info));
  }
  return out;
}

bool ProcProcessTable::kill(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::uint32_t ProcProcessTable::current_uid() {
  return ::getuid();
}

}  // namespace vz::platform
