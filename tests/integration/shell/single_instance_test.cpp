// The single-instance guard over real local sockets, in private and unsafe folders.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>

#include "support.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Role = shell::SingleInstance::Role;

// Replaces the mode with owner-only rwx (0700), whatever the umask left, so the folder counts as
// private.
fs::path private_dir(const QTemporaryDir& tmp, const char* name) {
  fs::path p = fs::path(tmp.path().toStdString()) / name;
  fs::create_directory(p);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  return p;
}

// What a run that ended abruptly leaves behind: a socket file nobody listens on.
void leave_stale_socket(const fs::path& path) {
  // Binding creates the socket file; closing without listening or unlinking leaves a file that
  // refuses connections.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
}

TEST(SingleInstance, LaterLaunchesAskTheFirstToShowItself) {
  QTemporaryDir tmp;
  const fs::path dir = private_dir(tmp, "run");
  int shows = 0;
  bool on_main = true;
  shell::SingleInstance first(dir, "app.vozelle");
  // The callback counts shows and records whether every one ran on the Qt main thread.
  ASSERT_EQ(first.acquire([&] {
    ++shows;
    on_main = on_main && QThread::currentThread() == QCoreApplication::instance()->thread();
  }),
            Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app.vozelle.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No group or other permission bits on the socket.
  EXPECT_EQ(st.st_mode & 077, 0u);

  {
    // Scoped so the second guard is gone before the wait; as Secondary it must never call its
    // callback.
    shell::SingleInstance second(dir, "app.vozelle");
    EXPECT_EQ(second.acquire([] { ADD_FAILURE() << "a second instance must not listen"; }),
              Role::Secondary);
  }
  ASSERT_TRUE(wait_until([&] { return shows == 1; }));

  // A peer that says anything else is not obeyed; the next real launch still is.
  QLocalSocket stranger;
  stranger.connectToServer(QString::fromStdString((dir / "app.vozelle.sock").string()));
  ASSERT_TRUE(stranger.waitForConnected(2000));
  // Not the expected message: the primary drops this peer, and the final count of 2 shows it
  // caused no show.
  stranger.write("showx");
  stranger.waitForBytesWritten(2000);
  shell::SingleInstance third(dir, "app.vozelle");
  EXPECT_EQ(third.acquire(nullptr), Role::Secondary);
  ASSERT_TRUE(wait_until([&] { return shows == 2; }));
  EXPECT_TRUE(wait_until([&] { return stranger.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_EQ(shows, 2);
  EXPECT_TRUE(on_main);
}

TEST(SingleInstance, TakesOverAStaleSocketAndRefusesUnsafeFolders) {
  QTemporaryDir tmp;
  const fs::path dir = private_dir(tmp, "run");
  // A leftover socket file exists before the first launch; becoming Primary means it was taken
  // over, not mistaken for a running instance.
  leave_stale_socket(dir / "app.vozelle.sock");
  int shows = 0;
  {
    shell::SingleInstance first(dir, "app.vozelle");
    ASSERT_EQ(first.acquire([&] { ++shows; }), Role::Primary);
    shell::SingleInstance second(dir, "app.vozelle");
    EXPECT_EQ(second.acquire(nullptr), Role::Secondary);
    EXPECT_TRUE(wait_until([&] { return shows == 1; }));
  }
  // The guard removes its socket when it goes, so the next start is the first again.
  EXPECT_FALSE(fs::exists(dir / "app.vozelle.sock"));
  shell::SingleInstance again(dir, "app.vozelle");
  EXPECT_EQ(again.acquire(nullptr), Role::Primary);

  // A 0755 folder, readable and enterable by group and others.
  const fs::path open_dir = private_dir(tmp, "open");
  fs::permissions(open_dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  // A symlink is refused even though its target is a private folder.
  const fs::path link = fs::path(tmp.path().toStdString()) / "link";
  fs::create_directory_symlink(private_dir(tmp, "target"), link);
  // A readable folder, a symlink, a missing folder and an empty path each give no role and leave
  // no socket behind.
  for (const fs::path& unsafe : {open_dir, link, dir / "missing", fs::path()}) {
    SCOPED_TRACE(unsafe.string());
    shell::SingleInstance guard(unsafe, "app.vozelle");
    EXPECT_FALSE(guard.acquire(nullptr).has_value());
    EXPECT_FALSE(fs::exists(unsafe / "app.vozelle.sock"));
  }
}

}  // namespace
}  // namespace vz::test
