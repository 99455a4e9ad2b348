// Start at login through a real XDG autostart entry, and the diagnostics text from a real log
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/autostart.h"
#include "shell/log.h"
#include "support/fakes.h"
#include "system/diagnostics.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string tmpl = (fs::path(::testing::TempDir()) / "vz-system-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir();
    entry = root / "config" / "autostart" / "app.vozelle.desktop";
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, entry;
};

TEST_F(AutostartTest, EntryFileFollowsTheXdgConfigFolder) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old_config ? old_config : "";
  setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
  EXPECT_EQ(platform::xdg_autostart_file(), root / "cfg" / "autostart" / "app.vozelle.desktop");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // relative values do not count
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(platform::xdg_autostart_file(),
              fs::path(home) / ".config" / "autostart" / "app.vozelle.desktop");
  }
  if (old_config) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_TRUE(platform::running_executable().is_absolute());
}

TEST_F(AutostartTest, EnableWritesAPrivateEntryAndDisableRemovesIt) {
  platform::XdgAutostart service(entry, "/opt/vozelle/bin/vozelle");
  EXPECT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.enable());
  ASSERT_TRUE(service.enable()) << "a second enable succeeds too";
  EXPECT_EQ(service.is_enabled(), true);
  EXPECT_EQ(slurp(entry),
            "[Desktop Entry]\nType=Application\nName=Vozelle\nExec=\"/opt/vozelle/bin/vozelle\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(entry.parent_path())) files += (void(e), 1);
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  ASSERT_TRUE(service.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(service.is_enabled(), false);
  auto again = service.disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "cannot remove " + entry.string() + ": No such file or directory");
}

TEST_F(AutostartTest, EntriesTurnedOffByTheDesktopReadAsDisabled) {
  platform::XdgAutostart service(entry, "/usr/bin/vozelle");
  ASSERT_TRUE(service.enable());
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\r\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action off]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    write_file(entry, c.text);
    EXPECT_EQ(service.is_enabled(), c.enabled) << c.text;
  }
  write_file(entry, "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(service.is_enabled(), true) << "enabling replaces an entry the user turned off";
}

TEST_F(AutostartTest, UnusablePathsFail) {
  platform::XdgAutostart no_folder({}, "/usr/bin/vozelle");
  EXPECT_FALSE(no_folder.is_enabled());
  EXPECT_FALSE(no_folder.enable());
  EXPECT_FALSE(no_folder.disable());

  platform::XdgAutostart not_utf8(entry, "/opt/bad\xff/vozelle");
  EXPECT_FALSE(not_utf8.enable());
  EXPECT_FALSE(fs::exists(entry));
}

// The real consumer of the entry: GLib's launcher runs the Exec line of a desktop file. A "%" in
// the path is left out: GLib looks the program up before it expands "%%", so it cannot load such
// an entry at all (the doubling itself is checked below).
TEST_F(AutostartTest, ALauncherRunsTheExactExecutableWithoutArguments) {
  ASSERT_EQ(::access("/usr/bin/gio", X_OK), 0) << "gio (libglib2.0-bin, from scripts/setup) is missing";
  const fs::path dir = root / "a b \"q\" 'single' \\back $HOME `x` ;&|<>#~*?()\tTab\nline";
  fs::create_directories(dir);
  const fs::path exe = dir / "vozelle";
  const fs::path marker = root / "ran";
  write_file(exe, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > \"$VZ_MARKER\"\n");
  fs::permissions(exe, fs::perms::owner_all);

  platform::XdgAutostart service(entry, exe);
  ASSERT_TRUE(service.enable());
  const std::string cmd = "VZ_MARKER='" + marker.string() + "' /usr/bin/gio launch '" +
                          entry.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(entry);
  for (int i = 0; i < 200 && slurp(marker).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slurp(marker), exe.string() + "\n0\n") << slurp(entry);
}

// GLib reads unknown escapes leniently, so the launcher above would also accept a single
// escaping level; the Desktop Entry rules want both, as a strict reader does.
TEST(DesktopExec, QuotingThenStringEscapes) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/100%/%f/vozelle", R"("/opt/100%%/%%f/vozelle")"},  // no field codes
      {"/a\\b/v", R"("/a\\\\b/v")"},                            // a backslash becomes four
      {"/a\"$`/v", R"("/a\\"\\$\\`/v")"},
      {"/a\tb\nc/v", R"("/a\tb\nc/v")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::desktop_exec_value(c.path).value_or(""), c.exec) << c.path;
}

// The log folder as the program writes it, and files that are not logs.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir();
    fake.app.ports.folders.state_home = root;
    logs = root / "app.vozelle" / "logs";
    AppConfig c = default_config();
    c.model = "base";
    fake.state.config.replace(c);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string header() {
    return "Vozelle 1.33.1 \u00b7 linux\nmodelo=base refinar=false detector=true "
           "modelo_carregado=true\npermiss\u00f5es: microfone=unknown colagem=true\n\n";
  }
  fs::path root, logs;
  test::FakeApp fake;
};

TEST_F(DiagnosticsTest, MissingOrEmptyFolderGivesNoLines) {
  EXPECT_EQ(get_diagnostics(fake.app).value_or("(error)"), header());
  fs::create_directories(logs);
  EXPECT_EQ(get_diagnostics(fake.app).value_or("(error)"), header());
}

TEST_F(DiagnosticsTest, KeepsMarkedLinesOfTheProgramsOwnLog) {
  log::init(logs, nullptr);
  log::info("vozelle_lib::transcription", "[timing] audio=2.0s whisper=0.4s total=0.5s model=base");
  log::info("vozelle_lib", "an ordinary line");
  log::warn("vozelle_lib", "something odd");
  log::error("vozelle_lib", "something broke");
  log::warn("vozelle_lib",
            "[translate] failed: HTTP 502 Bad Gateway: <html>\r\n<body>bad gateway"
            "</body>\r\n</html>");
  log::flush();
  log::init({}, nullptr);  // release the file

  auto text = get_diagnostics(fake.app);
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(text->starts_with(header())) << *text;
  std::istringstream lines(text->substr(header().size()));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 4u) << *text;
  EXPECT_TRUE(
      got[0].ends_with("[vozelle_lib::transcription] [INFO] [timing] audio=2.0s whisper=0.4s "
                       "total=0.5s model=base"))
      << got[0];
  EXPECT_TRUE(got[1].ends_with("[vozelle_lib] [WARN] something odd")) << got[1];
  EXPECT_TRUE(got[2].ends_with("[vozelle_lib] [ERROR] something broke")) << got[2];
  // The whole error page is in the report, as one line.
  EXPECT_TRUE(
      got[3].ends_with("[vozelle_lib] [WARN] [translate] failed: HTTP 502 Bad Gateway: "
                       "<html>\\r\\n<body>bad gateway</body>\\r\\n</html>"))
      << got[3];
}

TEST_F(DiagnosticsTest, FilesCombineInListingOrderAndTheLast150Stay) {
  fs::create_directories(logs / "sub");
  write_file(logs / "sub" / "inner.log", "ignored [ERROR] in a subfolder\n");
  write_file(logs / "binary.log", "x [ERROR] not utf-8 \xff\xfe\n");
  // `n` marked lines ending in CR LF, each followed by an unmarked one.
  auto write_log = [&](const char* name, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(name) + std::to_string(i) + " [WARN] w\r\nplain\n";
    write_file(logs / name, s);
  };
  // What the text must hold: the marked lines of each log in the folder's own listing order,
  // without their carriage returns, the last 150 of them.
  auto expected = [&](const std::map<std::string, int>& counts) {
    std::vector<std::string> all;
    for (auto& e : fs::directory_iterator(logs)) {
      auto it = counts.find(e.path().filename().string());
      if (it == counts.end()) continue;
      for (int i = 0; i < it->second; ++i)
        all.push_back(it->first + std::to_string(i) + " [WARN] w");
    }
    if (all.size() > 150) all.erase(all.begin(), all.end() - 150);
    std::string out = header();
    for (std::size_t i = 0; i < all.size(); ++i) out += (i ? "\n" : "") + all[i];
    return out;
  };

  write_log("vozelle.log", 100);
  write_log("vozelle.1.log", 50);
  EXPECT_EQ(get_diagnostics(fake.app).value_or("(error)"),
            expected({{"vozelle.log", 100}, {"vozelle.1.log", 50}}))
      << "exactly 150 are all kept";

  write_log("vozelle.1.log", 51);
  EXPECT_EQ(get_diagnostics(fake.app).value_or("(error)"),
            expected({{"vozelle.log", 100}, {"vozelle.1.log", 51}}))
      << "151 drop the oldest of the listing";

  write_log("vozelle.1.log", 200);
  EXPECT_EQ(get_diagnostics(fake.app).value_or("(error)"),
            expected({{"vozelle.log", 100}, {"vozelle.1.log", 200}}));
}

}  // namespace
}  // namespace vz
