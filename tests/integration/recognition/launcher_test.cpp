/*
 * Checks that shell::ProcessLauncher runs only executables from its own folder and turns each
 * child into a stream of events: stdout and stderr lines, then one Terminated event carrying the
 * exit code, or none if a signal ended the child. collect drains that stream until next_event
 * returns nothing. Further tests check that the child gets no credential variables, no stdin and
 * none of this process's descriptors, and that it survives the thread that spawned it. The last
 * test checks that platform::ProcProcessTable finds, names and kills processes through /proc.
 */
#include <fcntl.h>
#include <unistd.h>

#include "recognition_env.h"
#include "support/descriptors.h"

namespace vz::test {
namespace {

// terminated_last is true only when the Terminated event came last.
struct Collected {
  std::vector<std::string> out, err;
  std::vector<std::optional<int>> terminated;
  bool terminated_last = false;
};

Collected collect(shell::Child& child) {
  Collected c;
  // Reset on every event, so any line after Terminated turns terminated_last back to false.
  while (auto e = child.next_event()) {
    c.terminated_last = false;
    switch (e->kind) {
      case shell::ChildEvent::Kind::Stdout:
        c.out.push_back(e->line);
        break;
      case shell::ChildEvent::Kind::Stderr:
        c.err.push_back(e->line);
        break;
      case shell::ChildEvent::Kind::Terminated:
        c.terminated.push_back(e->exit_code);
        c.terminated_last = true;
        break;
    }
  }
  return c;
}

class ProcessLauncherTest : public ::testing::Test {
 protected:
  // Writes the script as the executable "tool" in the launcher's folder. A failed spawn is
  // reported without stopping the test, and the null result lets the caller's ASSERT stop it.
  std::shared_ptr<shell::Child> start(const std::string& script,
                                      std::vector<std::string> args = {}) {
    write_file(dir.path() / "tool", "#!/bin/sh\n" + script, true);
    auto child = launcher.spawn("tool", args);
    EXPECT_TRUE(child) << child.error();
    return child ? *child : nullptr;
  }
  ScratchDir dir;
  shell::ProcessLauncher launcher{dir.path()};
};

TEST_F(ProcessLauncherTest, LinesOfBothStreamsThenTheExitCode) {
  auto child =
      start("printf 'one\\ntwo\\r\\n\\n\\377\\n'; printf 'e1\\ne2' >&2; printf last; exit 3");
  ASSERT_TRUE(child);
  auto c = collect(*child);
  // Lines split on line feed only: the carriage return stays, the empty line counts, the byte 0xFF
  // passes unchanged and the unterminated "last" is still a line.
  EXPECT_EQ(c.out, (std::vector<std::string>{"one", "two\r", "", "\xFF", "last"}));
  EXPECT_EQ(c.err, (std::vector<std::string>{"e1", "e2"}));
  // One exit code, 3, arrives after all lines.
  EXPECT_EQ(c.terminated, (std::vector<std::optional<int>>{3}));
  EXPECT_TRUE(c.terminated_last);
  EXPECT_EQ(child->next_event(), std::nullopt);  // the stream stays ended
}

TEST_F(ProcessLauncherTest, ArgumentsReachTheChildUntouched) {
  // Each argument reaches the script as one word, with no shell expansion.
  auto child = start("for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done",
                     {"", "two words", "$HOME", "*", "; rm -rf x"});
  ASSERT_TRUE(child);
  EXPECT_EQ(collect(*child).out,
            (std::vector<std::string>{"<>", "<two words>", "<$HOME>", "<*>", "<; rm -rf x>"}));
}

TEST_F(ProcessLauncherTest, ChildGetsNoCredentialsNoStdinAndNoDescriptorsOfOurs) {
  ::setenv("OPENROUTER_API_KEY", "sk-or-secret", 1);
  ::setenv("OPENROUTER_MODEL", "some/model", 1);
  ::setenv("VZ_PROBE", "kept", 1);
  // open without O_CLOEXEC, and dup2 to 77 never sets it, so only the launcher can keep this
  // descriptor from the child.
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  // The environment is read at spawn, so clearing the variables and closing 77 right afterwards
  // does not change what the child got.
  auto child = start(
      "env; [ -e /proc/$$/fd/77 ] && echo LEAKED; read line; echo \"read=$?\"; "
      "readlink /proc/$$/fd/0");
  ::unsetenv("OPENROUTER_API_KEY");
  ::unsetenv("OPENROUTER_MODEL");
  ::unsetenv("VZ_PROBE");
  ::close(77);
  ::close(leaked);
  ASSERT_TRUE(child);
  const auto out = collect(*child).out;
  auto has = [&](std::string_view s) { return std::ranges::find(out, s) != out.end(); };
  EXPECT_TRUE(has("VZ_PROBE=kept"));
  // The credential variables are dropped, while others, like VZ_PROBE, pass through.
  for (const auto& line : out) EXPECT_FALSE(line.starts_with("OPENROUTER_")) << line;
  EXPECT_FALSE(has("LEAKED"));
  // read fails at end of input with status 1, and stdin is /dev/null.
  EXPECT_TRUE(has("read=1"));
  EXPECT_TRUE(has("/dev/null"));
}

// Whatever this process holds without close-on-exec (the log, listeners, IPC sockets, shared
// memory), a companion gets only its three standard streams, as its own /proc lists them.
TEST_F(ProcessLauncherTest, ChildHoldsOnlyTheStandardDescriptors) {
  InheritableDescriptors ours(dir.path() / "vozelle.log");
  // Linked into the launcher's folder because spawn runs only programs found there.
  std::filesystem::create_symlink(kFdProbe, dir.path() / "probe");
  auto child = launcher.spawn("probe", {});
  ASSERT_TRUE(child) << child.error();
  const auto c = collect(**child);
  std::string text;
  for (const auto& line : c.out) text += line + "\n";
  EXPECT_EQ(c.terminated, (std::vector<std::optional<int>>{0}));
  // The probe's report of its own descriptors must list 0, 1 and 2 and nothing else.
  EXPECT_EQ(descriptor_numbers(read_fd_report(text)), (std::vector<int>{0, 1, 2})) << text;
}

TEST_F(ProcessLauncherTest, KilledChildEndsWithoutExitCode) {
  // exec makes sleep the process the launcher started, so kill reaches it and not only the shell.
  auto child = start("echo started; exec sleep 600");
  ASSERT_TRUE(child);
  auto first = child->next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "started");
  child->kill();
  auto c = collect(*child);
  // Killed by a signal, the child ends with a single Terminated event and no exit code.
  EXPECT_EQ(c.terminated, (std::vector<std::optional<int>>{std::nullopt}));
  // Gone from /proc, so the child was also reaped.
  EXPECT_TRUE(wait_gone(child->pid()));
  child->kill();  // harmless once it has ended
}

// The parent-death signal follows the thread that forked the child: a task thread that ends
// (as idle pool threads do) must not take the companion it started with it.
TEST_F(ProcessLauncherTest, ChildOutlivesTheThreadThatStartedIt) {
  write_file(dir.path() / "tool", "#!/bin/sh\necho up; exec sleep 600\n", true);
  std::shared_ptr<shell::Child> child;
  // The spawning thread ends at once, before the child is checked.
  std::thread([&] {
    auto c = launcher.spawn("tool", {});
    if (c) child = *c;
  }).join();
  ASSERT_TRUE(child);
  auto first = child->next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "up");
  // Gives a death signal tied to that thread time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(process_exists(child->pid()));
  child->kill();
  EXPECT_EQ(collect(*child).terminated, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST_F(ProcessLauncherTest, OnlyExecutablesOfItsFolder) {
  write_file(dir.path() / "plain", "data");
  struct Case {
    std::string program, error_part;
  };
  for (const auto& c : std::vector<Case>{{"missing", "No such file or directory"},
                                         {"plain", "Permission denied"},
                                         {"../tool", "invalid program name"},
                                         {"", "invalid program name"}}) {
    auto r = launcher.resolve(c.program);
    ASSERT_FALSE(r) << c.program;
    // Missing and non-executable files give the system's message, while a path or an empty name is
    // refused as invalid.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    auto s = launcher.spawn(c.program, {});
    ASSERT_FALSE(s);
    // spawn fails with exactly the error that resolve gives.
    EXPECT_EQ(s.error(), r.error());
  }
  write_file(dir.path() / "tool", "#!/bin/sh\n", true);
  // On success, resolve returns the full path inside the folder.
  EXPECT_EQ(launcher.resolve("tool"), (dir.path() / "tool").string());
}

TEST(ProcProcessTableTest, NamesOwnersAndKill) {
  platform::ProcProcessTable table;
  auto self = table.find(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(self->uid, ::getuid());
  EXPECT_EQ(table.current_uid(), ::getuid());

  ScratchDir dir;
  // A copy of sleep under the companion's name, so the table sees that name for the child.
  std::filesystem::copy_file("/bin/sleep", dir.path() / "whisper-server");
  shell::ProcessLauncher launcher(dir.path());
  auto child = launcher.spawn("whisper-server", {"600"});
  ASSERT_TRUE(child);
  const auto pid = (*child)->pid();
  auto found = table.find(pid);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "whisper-server");
  auto named = table.by_name("whisper-server");
  EXPECT_TRUE(std::ranges::any_of(named, [&](auto& p) { return p.pid == pid; }));

  EXPECT_TRUE(table.kill(pid));
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_FALSE(table.find(pid));
  // kill on 0 or -1 would reach a whole process group or every process, so the table refuses both.
  for (std::int64_t bad : {0, -1}) {
    EXPECT_FALSE(table.kill(bad));
    EXPECT_FALSE(table.find(bad));
  }
}

}  // namespace
}  // namespace vz::test
