// The catalogue, model paths, the name test and the cancel registry, without a network.
#include "models/models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fakes.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace vz {
namespace {

struct ModelsTest : ::testing::Test {
  test::ScratchDir tmp{"vz-models"};
  AppState state;
  test::RecordingEvents events;
  App app;
  ModelsTest() {
    app.events = &events;
    app.state = &state;
    app.ports.folders.data_home = tmp.path() / "data";
    app.ports.folders.home = tmp.path() / "home";
  }
  fs::path models_dir() const { return tmp.path() / "data" / "vozelle" / "models"; }
};

TEST_F(ModelsTest, PathFallsBackFromDataHomeToHomeToWorkingFolder) {
  struct Case {
    bool data_home, home;
    fs::path expected_dir;  // relative to the temp folder
  };
  const Case cases[] = {
      {true, true, "data/vozelle/models"},
      {false, true, "home/vozelle/models"},
      {false, false, "vozelle/models"},  // relative: lands in the working folder
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (const auto& c : cases) {
    platform::Folders f;
    if (c.data_home) f.data_home = tmp.path() / "data";
    if (c.home) f.home = tmp.path() / "home";
    const fs::path p = model_file_path(f, "base");
    const fs::path want = (c.data_home || c.home) ? tmp.path() / c.expected_dir / "ggml-base.bin"
                                                  : c.expected_dir / "ggml-base.bin";
    EXPECT_EQ(p, want);
    EXPECT_TRUE(fs::is_directory(tmp.path() / c.expected_dir)) << c.expected_dir;
  }
  fs::current_path(cwd);
}

TEST_F(ModelsTest, GetModelsListsTheCatalogueInOrderAndCreatesTheFolder) {
  auto list = get_models(app);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(fs::is_directory(models_dir()));
  const char* names[] = {"tiny", "base", "small", "medium", "large-v3-turbo"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i].dump(),
              Json({{"name", names[i]},
                    {"exists", false},
                    {"size", 0},
                    {"path", (models_dir() / ("ggml-" + std::string(names[i]) + ".bin")).string()}})
                  .dump());
  }

  std::ofstream(models_dir() / "ggml-small.bin") << "12345";
  list = get_models(app);
  EXPECT_EQ(list[2]["exists"], true);
  EXPECT_EQ(list[2]["size"], 5);
  EXPECT_EQ(list[1]["exists"], false);
}

TEST_F(ModelsTest, PathTextReplacesBytesWithoutTextForm) {
  app.ports.folders.data_home = tmp.path() / "d\xff\xc3(ata";
  const auto list = get_models(app);
  const std::string path = list[0]["path"];
  EXPECT_NE(path.find("d\xEF\xBF\xBD\xEF\xBF\xBD(ata"), std::string::npos) << path;
  EXPECT_NO_THROW((void)list.dump());
}

TEST_F(ModelsTest, NamesOutsideTheCatalogueAreRefusedBeforeAnythingHappens) {
  auto other = std::make_shared<std::atomic<bool>>(false);
  state.downloads->with([&](auto& m) { m["base"] = other; });
  for (const std::string& name : std::vector<std::string>{
           "Tiny", "tiny ", "large", "", "../tiny", "/etc/passwd", std::string("tiny\0", 5)}) {
    DownloadOptions opts;
    opts.repository = "http://127.0.0.1:9";
    int rebuilt = 0;
    opts.on_success = [&](App&) { ++rebuilt; };
    const auto r = download_model(app, name, opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid model name: " + name);
    EXPECT_EQ(rebuilt, 0);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
  const auto entries = state.downloads->copy();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("base"), other);
}

TEST_F(ModelsTest, ASecondDownloadOfARunningNameIsRefusedAndLeavesTheFirstRegistered) {
  auto first = std::make_shared<std::atomic<bool>>(false);
  state.downloads->with([&](auto& m) { m["tiny"] = first; });
  DownloadOptions opts;
  opts.repository = "http://127.0.0.1:9";
  const auto r = download_model(app, "tiny", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Download already in progress: tiny");
  EXPECT_EQ(state.downloads->copy().at("tiny"), first);
  EXPECT_TRUE(cancel_download_model(app, "tiny"));
  EXPECT_TRUE(first->load());
}

TEST_F(ModelsTest, CancelSetsOnlyTheNamedFlagAndKeepsTheEntry) {
  EXPECT_FALSE(cancel_download_model(app, "tiny"));
  auto tiny = std::make_shared<std::atomic<bool>>(false);
  auto base = std::make_shared<std::atomic<bool>>(false);
  state.downloads->with([&](auto& m) {
    m["tiny"] = tiny;
    m["base"] = base;
  });
  EXPECT_FALSE(cancel_download_model(app, "TINY"));
  EXPECT_TRUE(cancel_download_model(app, "tiny"));
  EXPECT_TRUE(tiny->load());
  EXPECT_FALSE(base->load());
  EXPECT_EQ(state.downloads->copy().size(), 2u);
}

TEST(ModelRepository, TheTestVariableIsHonouredOnlyForLoopback) {
  const std::string built_in = "https://models.example/repo";
  struct Case {
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, built_in},
      {"", built_in},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:1/some/repo", "http://localhost:1/some/repo"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"https://huggingface.co/other", built_in},
      {"http://127.0.0.2:80", built_in},
      {"http://127.0.0.1.example.com/", built_in},
      {"http://127.0.0.1@example.com/", built_in},
      {"http://localhost:1@198.51.100.7/repo", built_in},
      {"https://[::1]@198.51.100.7/", built_in},
      {"http://localhost:80\\@198.51.100.7/", built_in},
      {"http://user:pw@127.0.0.1:8080/", built_in},
      {"http://127.0.0.1:8080/?@198.51.100.7", built_in},
      {"http://127.0.0.1:8080/#@198.51.100.7", built_in},
      {"ftp://127.0.0.1/", built_in},
      {"file:///tmp/models", built_in},
      {"127.0.0.1:8080", built_in},
      {"not a url", built_in},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_model_repository(c.env, built_in), c.expected) << (c.env ? c.env : "null");
  }
  EXPECT_EQ(choose_model_repository(nullptr, "https://a/b/"), "https://a/b");
}

TEST(ModelNames, PlainNamesStayInsideTheModelsFolder) {
  for (const char* ok : {"tiny", "large-v3-turbo", "my.model", "..x"})
    EXPECT_TRUE(is_plain_model_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b",
                                                         "/abs", std::string("a\0b", 3)})
    EXPECT_FALSE(is_plain_model_name(bad)) << bad;
}

}  // namespace
}  // namespace vz
