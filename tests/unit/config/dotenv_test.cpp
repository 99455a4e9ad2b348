/*
 * Tests how the chat settings are read from ".env" files and how they rank against the process
 * environment: the process value first, then "../.env", then the nearest ".env" found going up
 * from the working folder. Each case builds a scratch tree, sets or unsets the variable with
 * ScopedEnv, calls load_dotenv_files on the working folder and reads the result through
 * config_env. load_dotenv_files keeps what it read between calls, so every test's TearDown loads
 * an empty file to drop those values. Other tests check which files are skipped and reported, that
 * kept values never reach the process environment, and how take_chat_variables_from_environment
 * and default_config use them.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "config/app_config.h"
#include "test_util.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

// The variable that the rank table and most checks below look up.
constexpr const char* kKey = "OPENROUTER_API_KEY";

// Forgets what earlier calls kept: the nearest ".env" is an empty file and there is no "../.env".
void forget_dotenv() {
  ScratchDir dir;
  test::write_file(dir.path() / "here" / ".env", "");
  // Loading from here makes here/.env the nearest file and the scratch root the parent folder; no
  // .env is written in the root, so the values kept by earlier loads are replaced by nothing.
  load_dotenv_files(dir.path() / "here");
}

class DotenvTest : public testing::Test {
 protected:
  // Runs after every test, so a later test cannot see file values that a load in this one kept.
  void TearDown() override { forget_dotenv(); }
};

// One row of the rank table: the files to write, the variable in the process (nullopt unsets it,
// which is not the same as an empty value), and what config_env should return (nullopt for no
// value).
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path below the scratch folder -> content
  std::optional<std::string> process;        // OPENROUTER_API_KEY in the process environment
  std::optional<std::string> want;
};

// The working folder is always <scratch>/top/mid/cwd, so "../.env" is top/mid/.env.
TEST_F(DotenvTest, KeyComesFromTheHighestRankingSource) {
  // For example, in "../.env fills what the nearest .env lacks", top/mid/.env has only
  // OPENROUTER_MODEL, so the key falls through to top/mid/cwd/.env and gives "near". In "only the
  // nearest .env is read", cwd/.env lacks the key and top/.env is not consulted, so the result is
  // nullopt.
  const Case cases[] = {
      {"process environment wins over both files",
       {{"top/mid/.env", "OPENROUTER_API_KEY=up\n"},
        {"top/mid/cwd/.env", "OPENROUTER_API_KEY=near\n"}},
       "proc",
       "proc"},
      {"an empty process value still wins", {{"top/mid/.env", "OPENROUTER_API_KEY=up\n"}}, "", ""},
      {"invalid UTF-8 in the process value is overridden",
       {{"top/mid/.env", "OPENROUTER_API_KEY=up\n"}},
       "\xff\xfe",
       "up"},
      {"invalid UTF-8 and no file gives nothing", {}, "\xff", std::nullopt},
      {"../.env wins over the nearest .env",
       {{"top/mid/.env", "OPENROUTER_API_KEY=up\n"},
        {"top/mid/cwd/.env", "OPENROUTER_API_KEY=near\n"}},
       std::nullopt,
       "up"},
      {"../.env fills what the nearest .env lacks",
       {{"top/mid/.env", "OPENROUTER_MODEL=m\n"},
        {"top/mid/cwd/.env", "OPENROUTER_API_KEY=near\n"}},
       std::nullopt,
       "near"},
      {"a .env in a far parent is found",
       {{"top/.env", "OPENROUTER_API_KEY=far\n"}},
       std::nullopt,
       "far"},
      {"only the nearest .env is read",
       {{"top/.env", "OPENROUTER_API_KEY=far\n"}, {"top/mid/cwd/.env", "OPENROUTER_MODEL=m\n"}},
       std::nullopt,
       std::nullopt},
      {"a folder named .env is passed over",
       {{"top/mid/cwd/.env/x", ""}, {"top/.env", "OPENROUTER_API_KEY=far\n"}},
       std::nullopt,
       "far"},
      {"first occurrence in a file wins",
       {{"top/.env", "OPENROUTER_API_KEY=one\nOPENROUTER_API_KEY=two\n"}},
       std::nullopt,
       "one"},
      {"a line that cannot be parsed keeps the lines before it",
       {{"top/.env", "OPENROUTER_API_KEY=first\nthis is no assignment\nOPENROUTER_MODEL=m\n"}},
       std::nullopt,
       "first"},
      {"a line that cannot be parsed ends the file",
       {{"top/.env", "=nameless\nOPENROUTER_API_KEY=later\n"}},
       std::nullopt,
       std::nullopt},
      {"byte-order mark, comments, blanks, export and CRLF",
       {{"top/.env", "\xEF\xBB\xBF# comment\r\n\r\n  export OPENROUTER_API_KEY = bom \r\n"}},
       std::nullopt,
       "bom"},
      {"double quotes keep blanks and number signs",
       {{"top/.env", "OPENROUTER_API_KEY=\"a b # c\" # note\n"}},
       std::nullopt,
       "a b # c"},
      {"single quotes", {{"top/.env", "OPENROUTER_API_KEY='x=y'\n"}}, std::nullopt, "x=y"},
      {"unquoted value ends at a comment",
       {{"top/.env", "OPENROUTER_API_KEY=k #c\n"}},
       std::nullopt,
       "k"},
      {"an unclosed quote cannot be parsed",
       {{"top/.env", "OPENROUTER_API_KEY=\"open\n"}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own scratch tree, so no file from one row reaches the next.
    ScratchDir dir;
    // Creates the working folder even for rows that write nothing into it, since it is the folder
    // handed to the load.
    fs::create_directories(dir.path() / "top/mid/cwd");
    // The row "a folder named .env" writes top/mid/cwd/.env/x, which makes the nearest .env a
    // folder with a file in it.
    for (const auto& [path, text] : c.files) test::write_file(dir.path() / path, text);
    // The process value is set after the files are written and before the load; ScopedEnv restores
    // the old value when the iteration ends.
    ScopedEnv env(kKey, c.process);
    // No forget_dotenv is needed between rows: the row "invalid UTF-8 and no file gives nothing"
    // comes after rows that kept "up", and it still expects nullopt.
    load_dotenv_files(dir.path() / "top/mid/cwd");
    // An empty process value counts as set and wins, while a value that is not valid UTF-8 counts
    // as absent and lets the files decide.
    EXPECT_EQ(config_env(kKey), c.want);
  }
}

// A ".env" is read only when this user (or root) owns it and no one else may write it, so that
// another user cannot choose the key and model by planting one in a shared folder above the
// working folder. One that is passed over is named once, with the reason, and the search goes on.
TEST_F(DotenvTest, OnlyFilesOfThisUserThatNoOneElseMayWriteAreRead) {
  // The owner used for another user's file. chown to it needs root, so the rows that use it run
  // only as root.
  constexpr uid_t kNobody = 65534;
  // An owner of 0 means the file keeps this user as owner, not root, because chown is called only
  // for a non-zero owner.
  struct File {
    const char* path;  // below the scratch folder
    const char* text;
    mode_t mode;
    uid_t owner;  // 0 for this user
  };
  // skipped lists the expected path and reason in the order load_dotenv_files returns them. In the
  // row with another user's top/mid/.env and no cwd/.env, that file is both the ../.env and the
  // first file the upward search meets, yet it is expected once.
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<std::string> want;
    std::vector<std::pair<std::string, std::string>> skipped;  // path, start of the reason
  } cases[] = {
      {"this user's, not writable by others",
       {{"top/mid/cwd/.env", "OPENROUTER_API_KEY=own\n", 0644, 0}},
       "own",
       {}},
      {"writable by its group: the search goes on",
       {{"top/mid/cwd/.env", "OPENROUTER_API_KEY=group\n", 0664, 0},
        {"top/.env", "OPENROUTER_API_KEY=far\n", 0600, 0}},
       "far",
       {{"top/mid/cwd/.env", "writable by its group or others (mode 0664)"}}},
      {"writable by others",
       {{"top/mid/cwd/.env", "OPENROUTER_API_KEY=world\n", 0606, 0}},
       std::nullopt,
       {{"top/mid/cwd/.env", "writable by its group or others (mode 0606)"}}},
      {"another user's ../.env, named once though the search meets it again",
       {{"top/mid/.env", "OPENROUTER_API_KEY=planted\nOPENROUTER_MODEL=their/model\n", 0644,
         kNobody}},
       std::nullopt,
       {{"top/mid/.env", "owned by uid 65534, neither this user nor root"}}},
      {"another user's file above this user's ../.env",
       {{"top/mid/.env", "OPENROUTER_MODEL=m\n", 0600, 0},
        {"top/mid/cwd/.env", "OPENROUTER_API_KEY=planted\n", 0644, kNobody}},
       std::nullopt,
       {{"top/mid/cwd/.env", "owned by uid 65534, neither this user nor root"}}},
  };
  // Read once. Without root the chown to another owner would fail, so such rows are announced and
  // passed over instead of failing.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir.path() / "top/mid/cwd");
    bool needs_root = false;
    for (const File& f : c.files) {
      const fs::path path = dir.path() / f.path;
      test::write_file(path, f.text);
      // Sets the mode explicitly because the new file's mode depends on the process umask;
      // asserting the result makes sure a row never runs with bits other than the ones it names.
      ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
      if (f.owner) {
        needs_root = true;
        if (root) {
          // The group is set to the same id as the owner.
          ASSERT_EQ(::chown(path.c_str(), f.owner, f.owner), 0);
        }
      }
    }
    // The files are already written when a row is passed over, but the ScratchDir of this
    // iteration removes them.
    if (needs_root && !root) {
      std::cout << "skipped without root (a file of another user): " << c.name << "\n";
      continue;
    }
    // Both chat variables are unset, so any value can only come from the files, and a model from a
    // refused file would show through config_env.
    ScopedEnv key(kKey, std::nullopt);
    ScopedEnv model("OPENROUTER_MODEL", std::nullopt);
    // The return value lists the files that were passed over, each with its path and reason.
    const auto skipped = load_dotenv_files(dir.path() / "top/mid/cwd");
    EXPECT_EQ(config_env(kKey), c.want);
    if (!c.want) {
      // "their/model" exists only in the other user's file, so this shows that a refused file
      // gives neither its key nor its model.
      EXPECT_NE(config_env("OPENROUTER_MODEL"), "their/model");
    }
    // Asserting first stops the row before the loop below could index past the shorter vector.
    ASSERT_EQ(skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      EXPECT_EQ(skipped[i].path, dir.path() / c.skipped[i].first);
      // The reason is compared whole, e.g. "writable by its group or others (mode 0664)" for a
      // file with mode 0664.
      EXPECT_EQ(skipped[i].reason, c.skipped[i].second);
    }
  }
}

// A name other than the two chat variables, here VZ_DOTENV_OTHER, is dropped even though the file
// defines it first.
TEST_F(DotenvTest, ValuesStayOutOfTheEnvironmentAndOtherNamesAreIgnored) {
  ScopedEnv key(kKey, std::nullopt);
  ScopedEnv model("OPENROUTER_MODEL", std::nullopt);
  ScopedEnv other("VZ_DOTENV_OTHER", std::nullopt);
  ScratchDir dir;
  test::write_file(dir.path() / "cwd/.env",
                   "VZ_DOTENV_OTHER=1\nOPENROUTER_API_KEY=secret\nOPENROUTER_MODEL=vendor/m\n");
  // From dir/cwd the ../.env is dir/.env, which is never written, so cwd/.env is the only source.
  load_dotenv_files(dir.path() / "cwd");

  EXPECT_EQ(config_env(kKey), "secret");
  EXPECT_EQ(config_env("VZ_DOTENV_OTHER"), std::nullopt);
  // A child process would inherit the environment: nothing may have been put there.
  EXPECT_EQ(::getenv(kKey), nullptr);
  EXPECT_EQ(::getenv("OPENROUTER_MODEL"), nullptr);
  EXPECT_EQ(::getenv("VZ_DOTENV_OTHER"), nullptr);
  // The defaults are where the kept values arrive.
  const AppConfig c = default_config();
  EXPECT_EQ(c.openrouterApiKey, "secret");
  EXPECT_EQ(c.openrouterModel, "vendor/m");
}

// take_chat_variables_from_environment removes both chat variables from the process but keeps
// their rank. A set key, even an empty one, still wins over the file; a key that is not UTF-8
// still falls back to the file; unrelated variables stay.
TEST_F(DotenvTest, ChatVariablesAreTakenOutOfTheEnvironmentKeepingTheirRank) {
  ScopedEnv other("VZ_DOTENV_OTHER", "stays");
  ScratchDir dir;
  test::write_file(dir.path() / "cwd/.env",
                   "OPENROUTER_API_KEY=from-file\nOPENROUTER_MODEL=file/m\n");
  struct {
    std::optional<std::string> key, model;
    std::string want_key, want_model;
  } cases[] = {
      {"sk-env", std::nullopt, "sk-env", "file/m"},
      {"", "env/m", "", "env/m"},
      {"\xff\xfe", std::nullopt, "from-file", "file/m"},  // not UTF-8: the file's value counts
  };
  for (const auto& c : cases) {
    // The expected key differs in every row, so it is enough to name the row in a failure.
    SCOPED_TRACE(c.want_key);
    ScopedEnv key(kKey, c.key);
    ScopedEnv model("OPENROUTER_MODEL", c.model);
    // Loads again in every row, so the file values in force always come from cwd/.env.
    load_dotenv_files(dir.path() / "cwd");
    // Each call replaces what an earlier call took: after the row that took "env/m", the next
    // row's model is "file/m" again.
    take_chat_variables_from_environment();
    EXPECT_EQ(::getenv(kKey), nullptr);
    EXPECT_EQ(::getenv("OPENROUTER_MODEL"), nullptr);
    EXPECT_STREQ(::getenv("VZ_DOTENV_OTHER"), "stays");
    const AppConfig config = default_config();
    EXPECT_EQ(config.openrouterApiKey, c.want_key);
    EXPECT_EQ(config.openrouterModel, c.want_model);
  }
}

// With both variables unset and no kept file values, the model is the built-in default and the key
// is empty. An empty OPENROUTER_MODEL is then taken as given instead of being replaced by the
// default.
TEST_F(DotenvTest, DefaultsWithoutAnyValue) {
  ScopedEnv key(kKey, std::nullopt);
  ScopedEnv model("OPENROUTER_MODEL", std::nullopt);
  // Drops any kept file values, so neither ".env" can supply the model or key.
  forget_dotenv();
  EXPECT_EQ(default_config().openrouterModel, "google/gemini-flash-1.5-8b");
  EXPECT_EQ(default_config().openrouterApiKey, "");
  ScopedEnv empty_model("OPENROUTER_MODEL", "");
  EXPECT_EQ(default_config().openrouterModel, "");
}

}  // namespace
}  // namespace vz
