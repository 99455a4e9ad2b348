/*
 * Runs whisper-cli once per take. The audio is written to a private temporary file, then the tool
 * is resolved and spawned with the arguments from cli_args. Its output lines are collected until
 * it terminates. TakeFile deletes the temporary file when run_whisper_cli returns, whatever the
 * outcome. Success needs exit code 0 and, when standard output is blank, no error line on standard
 * error; anything else is printed in full to standard error and returned as a failure.
 */
#include "transcription/cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "shell/unicode.h"
#include "shell/utf8.h"
#include "transcription/server.h"
#include "transcription/text.h"

namespace vz {
namespace {

// Writes the take to a new file that only this user can read; the name is unique per call.
std::expected<std::filesystem::path, std::string> write_take(const std::filesystem::path& folder,
                                                             const shell::Bytes& audio) {
  // An empty folder would put the take in the working folder, where others may read it.
  if (!folder.is_absolute()) return std::unexpected(std::string("no private temporary folder"));
  // mkostemps replaces the six X's in place and creates the file exclusively; the suffix length 4
  // keeps ".wav" out of the template, and name ends up as the real file name.
  std::string name = (folder / "recording-XXXXXX.wav").string();
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes from done until every byte is
  // written, e.g. a 10000-byte take written as 8192 then 1808.
  while (done < audio.size()) {
    ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close and unlink, which may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return std::unexpected(std::string(std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close can mean the data never reached the file, so it too removes the file and
  // fails.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return std::filesystem::path(name);
}

struct TakeFile {
  std::filesystem::path path;
  // The error_code overload keeps the destructor from throwing; a file that is already gone is
  // ignored.
  ~TakeFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// whisper-cli reports some failures (an unknown language, unreadable audio) on standard error
// and still exits with 0.
bool reports_error(const std::string& out, const std::string& err) {
  // Any non-blank standard output counts as success even if standard error holds error lines.
  if (!trim_white_space(out).empty()) return false;
  std::istringstream lines(err);
  // Lines are trimmed before the check, so an indented "  error: ..." line also counts.
  for (std::string line; std::getline(lines, line);)
    if (trim_white_space(line).starts_with("error:")) return true;
  return false;
}

}  // namespace

std::vector<std::string> cli_args(const RecognitionRequest& r,
                                  const std::filesystem::path& audio_file,
                                  const std::optional<std::filesystem::path>& vad_model) {
  std::vector<std::string> args{"-m",       path_text(r.model_path),
                                "-f",       path_text(audio_file),
                                "-l",       r.language,
                                "--prompt", r.prompt,
                                "-nt",      "--no-prints"};
  // VAD flags are added only when a VAD model file exists and the request asks for voice
  // detection.
  if (vad_model && r.vad) {
    for (auto a : {"--vad", "-vm"}) args.emplace_back(a);
    args.push_back(path_text(*vad_model));
    for (auto a : {"-vt", "0.35", "-vspd", "100", "-vp", "200"}) args.emplace_back(a);
  }
  return args;
}

std::expected<std::string, std::string> run_whisper_cli(App& app, const RecognitionRequest& r) {
  auto written = write_take(app.ports.folders.temp, r.audio);
  if (!written) return std::unexpected("Failed to write audio file: " + written.error());
  // Each call owns its file, so it is removed on every path, failures included.
  const TakeFile take{*written};

  // Resolving first lets the message tell a missing tool apart from one that failed to start.
  const std::string program(kCliProgram);
  if (auto found = app.launcher->resolve(program); !found)
    return std::unexpected("whisper-cli sidecar not found: " + found.error());
  auto child = app.launcher->spawn(program, cli_args(r, take.path, vad_model_path(app)));
  if (!child) return std::unexpected("Failed to spawn whisper-cli: " + child.error());

  std::string out, err;
  std::optional<int> exit_code;
  // Events are read until next_event yields none; the exit code comes from the Terminated event
  // and stays unset if none arrives.
  while (auto event = (*child)->next_event()) {
    switch (event->kind) {
      case shell::ChildEvent::Kind::Stdout:
        // Each collected line gets its line feed back, so the result ends with one after its last
        // line.
        out += lossy_utf8(event->line);
        out += '\n';
        break;
      case shell::ChildEvent::Kind::Stderr:
        err += lossy_utf8(event->line);
        err += '\n';
        break;
      case shell::ChildEvent::Kind::Terminated:
        exit_code = event->exit_code;
        break;
    }
  }

  // An unset exit code does not equal 0, so a child that never reported termination counts as
  // failed.
  if (exit_code == 0 && !reports_error(out, err)) return out;
  // The full output goes to the process's standard error, with the exit shown as Some(n) or None.
  const std::string diagnostic =
      fmt::format("[whisper] model={} audio={} exit={}\nstdout={}\nstderr={}\n",
                  quoted_text(r.model_path.native()), quoted_text(take.path.native()),
                  exit_code ? fmt::format("Some({})", *exit_code) : "None", out, err);
  std::fputs(diagnostic.c_str(), stderr);
  // The returned message carries only the trimmed standard error.
  return std::unexpected("whisper.cpp failed: " + std::string(trim_white_space(err)));
}

}  // namespace vz
