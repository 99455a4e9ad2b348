// The update feed's pure parts (versions, manifests, texts), the dialogs with fake services, and
// the package install against a real folder.
#include "updates/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/build_info.h"
#include "support/fakes.h"
#include "support/scratch_dir.h"
#include "support/tar_maker.h"
#include "updates/package.h"
#include "updates/release.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using test::make_tar;
using test::tar_dir;
using test::tar_file;
using test::tar_link;
using test::TarEntry;

TEST(NetworkErrorText, ShortensOnlyTheExactMarkers) {
  const std::pair<std::string, std::string> cases[] = {
      {"error sending request for url (https://x/): Couldn't connect to server", "sem conexão"},
      {"failed to lookup address: dns error", "sem conexão"},
      {"tcp connect error", "sem conexão"},
      {"Connect", "Connect"},
      {"Error Sending Request", "Error Sending Request"},
      {"DNS failure", "DNS failure"},
      {"Download request failed with status: 404 Not Found",
       "Download request failed with status: 404 Not Found"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(network_error_text(in), out) << in;
}

TEST(UpdateStatusJson, AlwaysSixKeysInOrderWithNulls) {
  UpdateStatus none{"1.2.3", std::nullopt, std::nullopt, false, false, std::nullopt};
  EXPECT_EQ(
      serialize_update_status(none),
      R"({"current":"1.2.3","latest":null,"url":null,"newer":false,"ready":false,"error":null})");
  UpdateStatus ready{"1.2.3", "1.3.0", "https://p/", true, true, std::nullopt};
  EXPECT_EQ(
      serialize_update_status(ready),
      R"({"current":"1.2.3","latest":"1.3.0","url":"https://p/","newer":true,"ready":true,"error":null})");
  UpdateStatus failed{"1.2.3", std::nullopt, std::nullopt, false, false, "sem conexão"};
  EXPECT_EQ(
      serialize_update_status(failed),
      R"({"current":"1.2.3","latest":null,"url":null,"newer":false,"ready":false,"error":"sem conexão"})");
}

TEST(Versions, SemanticPrecedence) {
  struct Case {
    const char *candidate, *current;
    bool newer;
  };
  const Case cases[] = {
      {"1.33.2", "1.33.1", true},
      {"1.33.1", "1.33.1", false},
      {"1.33.0", "1.33.1", false},
      {"1.34.0", "1.33.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.10.0", "1.9.0", true},
      {"v1.33.2", "1.33.1", true},
      {"1.33.2-rc.1", "1.33.1", true},
      {"1.33.1-rc.1", "1.33.1", false},
      {"1.33.1", "1.33.1-rc.1", true},
      {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-rc.10", "1.0.0-rc.2", true},
      {"1.0.0-beta", "1.0.0-alpha", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.33.1+build.9", "1.33.1", false},
      {"1.33", "1.33.1", false},
      {"01.40.0", "1.33.1", false},
      {"x", "1.0.0", false},
      {"1.33.2.1", "1.33.1", false},
      {"", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updates::is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
}

TEST(Manifest, Shapes) {
  // "c2ln" is the Base64 of "sig".
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> url;  // the release's package address; none: nothing newer
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"platforms entry",
       R"({"version":"2.0.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://top/p",
          "signature":"c2ln","platforms":{"linux-x86_64":{"url":"https://plat/p","signature":"c2ln"},
          "windows-x86_64":{"url":"https://win/p","signature":"c2ln"}}})",
       "https://plat/p", std::nullopt},
      {"top level", R"({"version":"2.0.0","url":"https://top/p","signature":"c2ln"})",
       "https://top/p", std::nullopt},
      {"other platforms only fall back to the top level",
       R"({"version":"2.0.0","url":"https://top/p","signature":"c2ln",
          "platforms":{"windows-x86_64":{"url":"https://win/p","signature":"c2ln"}}})",
       "https://top/p", std::nullopt},
      {"same version", R"({"version":"1.0.0"})", std::nullopt, std::nullopt},
      {"older version", R"({"version":"0.9.0","url":"https://top/p","signature":"c2ln"})",
       std::nullopt, std::nullopt},
      {"no version", R"({"url":"https://top/p","signature":"c2ln"})", std::nullopt,
       "the update manifest has no `version` text"},
      {"version not text", R"({"version":2})", std::nullopt,
       "the update manifest has no `version` text"},
      {"bad version", R"({"version":"two"})", std::nullopt,
       "the update manifest's `version` is not a semantic version: two"},
      {"no signature", R"({"version":"2.0.0","url":"https://top/p"})", std::nullopt,
       "the update manifest has no `url` and `signature` for linux-x86_64"},
      {"no url for this platform",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", std::nullopt,
       "the update manifest has no `url` and `signature` for linux-x86_64"},
      {"http package", R"({"version":"2.0.0","url":"http://top/p","signature":"c2ln"})",
       std::nullopt, "the update package address is not https: http://top/p"},
      {"signature not Base64", R"({"version":"2.0.0","url":"https://top/p","signature":"*"})",
       std::nullopt, "the update manifest's `signature` is not Base64"},
      {"bad JSON", R"({"version":)", std::nullopt, "the update manifest is not a JSON object"},
      {"not an object", R"(["2.0.0"])", std::nullopt, "the update manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = updates::read_manifest(c.body, "1.0.0");
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.url.has_value()) << c.name;
    if (!c.url) continue;
    EXPECT_EQ((*got)->url, *c.url) << c.name;
    EXPECT_EQ((*got)->signature, "sig") << c.name;
    EXPECT_EQ((*got)->version, "2.0.0") << c.name;
  }
  auto full = updates::read_manifest(cases[0].body, "1.0.0");
  EXPECT_EQ((*full)->notes, "n");
  EXPECT_EQ((*full)->pub_date, "2026-01-01T00:00:00Z");
}

TEST(UpdateDialogs, TextsOfTheFourRows) {
  struct Case {
    UpdateStatus status;
    std::string text;
    std::optional<std::string> confirm, dismiss;
  };
  const Case cases[] = {
      {{"1.0.0", "1.1.0", "https://p/", true, true, std::nullopt},
       "A versão 1.1.0 já foi baixada. Você está na 1.0.0. Reinicie para usar a nova.",
       "Reiniciar agora",
       "Depois"},
      {{"1.0.0", "1.1.0", "https://p/", true, false, "sem conexão"},
       "A versão 1.1.0 está disponível. Você está na 1.0.0.",
       "Baixar",
       "Agora não"},
      {{"1.0.0", std::nullopt, std::nullopt, false, false, std::nullopt},
       "Você está na versão mais recente (1.0.0).",
       std::nullopt,
       std::nullopt},
      {{"1.0.0", std::nullopt, std::nullopt, false, false, "sem conexão"},
       "Você está na versão 1.0.0. Não foi possível verificar se há outra: sem conexão.",
       std::nullopt,
       std::nullopt},
      // A server's text is carried as it stands; the dialog shows it as plain text.
      {{"1.0.0", std::nullopt, std::nullopt, false, false, "<b>x</b>"},
       "Você está na versão 1.0.0. Não foi possível verificar se há outra: <b>x</b>.",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const DialogText d = update_dialog_text(c.status);
    EXPECT_EQ(d.title, "Atualizações");
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.confirm, c.confirm) << c.text;
    EXPECT_EQ(d.dismiss, c.dismiss) << c.text;
  }
}

TEST(UpdateDialogs, AboutText) {
  const DialogText d = about_dialog_text();
  EXPECT_EQ(d.title, "Vozelle");
  EXPECT_EQ(d.text,
            "Versão " + std::string(build_info().version) +
                "\n\nTranscrição de voz no seu computador. O áudio nunca sai da máquina; só "
                "o texto vai para a IA quando o refinamento ou a tradução estão ligados.");
  EXPECT_EQ(d.confirm, "Fechar");
  EXPECT_EQ(d.dismiss, "Abrir o site");
}

class FakeDialogs : public shell::Dialogs {
 public:
  void show(shell::MessageDialog d, std::function<void(bool)> on_closed) override {
    shown.push_back(std::move(d));
    callbacks.push_back(std::move(on_closed));
  }
  std::vector<shell::MessageDialog> shown;
  std::vector<std::function<void(bool)>> callbacks;
};

class RecordingOpener : public platform::Opener {
 public:
  void open(const std::string& target) override { opened.push_back(target); }
  std::vector<std::string> opened;
};

struct DialogApp : test::FakeApp {
  DialogApp() {
    app.dialogs = &dialogs;
    app.ports.opener = &opener;
  }
  FakeDialogs dialogs;
  RecordingOpener opener;
};

TEST(UpdateDialogs, ButtonsDoWhatTheirRowSays) {
  // "Baixar" opens the product page; "Agora não" opens nothing.
  for (bool confirmed : {true, false}) {
    DialogApp d;
    show_update_result(d.app, {"1.0.0", "1.1.0", "https://p/", true, false, "x"});
    ASSERT_EQ(d.dialogs.shown.size(), 1u);
    d.dialogs.callbacks[0](confirmed);
    EXPECT_EQ(d.opener.opened, confirmed
                                   ? std::vector<std::string>{std::string(build_info().product_url)}
                                   : std::vector<std::string>{});
  }
  // About: "Fechar" opens nothing; every other ending opens the web site.
  for (bool confirmed : {true, false}) {
    DialogApp d;
    show_about_dialog(d.app);
    ASSERT_EQ(d.dialogs.shown.size(), 1u);
    EXPECT_EQ(d.dialogs.shown[0].confirm, "Fechar");
    d.dialogs.callbacks[0](confirmed);
    EXPECT_EQ(d.opener.opened,
              confirmed ? std::vector<std::string>{}
                        : std::vector<std::string>{std::string(build_info().website_url)});
  }
  // The one-button rows do nothing either way; "Reiniciar agora" with nothing pending only logs.
  DialogApp d;
  show_update_result(d.app, {"1.0.0", std::nullopt, std::nullopt, false, false, std::nullopt});
  show_update_result(d.app, {"1.0.0", "1.1.0", "https://p/", true, true, std::nullopt});
  ASSERT_EQ(d.dialogs.shown.size(), 2u);
  EXPECT_FALSE(d.dialogs.shown[0].confirm);
  d.dialogs.callbacks[0](true);
  d.dialogs.callbacks[1](true);
  EXPECT_TRUE(d.opener.opened.empty());
}

TEST(Updates, WithoutAFeedEveryCheckSaysSo) {
  if (!build_info().update_endpoint.empty()) GTEST_SKIP() << "this build has an update feed";
  test::FakeApp f;
  const UpdateStatus s = check_and_download_update(f.app);
  EXPECT_EQ(
      serialize_update_status(s),
      R"({"current":")" + std::string(build_info().version) +
          R"(","latest":null,"url":null,"newer":false,"ready":false,"error":"Updater does not have any endpoints set."})");
  EXPECT_EQ(install_pending_update(f.app, true).error(), "nenhuma atualização baixada");
}

TEST(Updater, RefusesAFeedItCannotTrust) {
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzNFODQ4MkIxQzRBMTBBRQpSV1N1RUVvY0swam9j"
      "MUJwUjd6OWRZdEVaeUh2OEU2L3owVE1oZkhLc1NURTk5Q2o5MXVxWk9IbQo=";
  struct Case {
    std::string endpoint, key, error;
  };
  const Case cases[] = {
      {"", key, "Updater does not have any endpoints set."},
      {"http://127.0.0.1/tools/vozelle/latest.json", key,
       "the updater endpoint is not https: http://127.0.0.1/tools/vozelle/latest.json"},
      {"https://u/tools/vozelle/latest.json", "",
       "the updater public key is malformed: public key: bad Base64 length"},
      {"https://u/tools/vozelle/latest.json", key.substr(0, 148),
       "the updater public key is malformed: public key: the key line is not an Ed25519 minisign "
       "key"},
      {"https://u/tools/vozelle/latest.json",
       "QUJDRA==", "the updater public key is malformed: public key: no untrusted comment line"},
  };
  for (const auto& c : cases) {
    updates::UpdaterConfig config;
    config.endpoint = c.endpoint;
    config.public_key = c.key;
    auto u = updates::Updater::build(config);
    ASSERT_FALSE(u) << c.endpoint;
    EXPECT_EQ(u.error(), c.error);
  }
  updates::UpdaterConfig good;
  good.endpoint = "https://u/tools/vozelle/latest.json";
  good.public_key = key;
  EXPECT_TRUE(updates::Updater::build(good));
}

// The test CA is trusted, and the proxy skipped, for exactly the addresses that libcurl would
// connect to on this machine; userinfo and other look-alikes of a loopback host do not count.
TEST(Updater, LoopbackIsWhereLibcurlConnects) {
  const std::pair<const char*, bool> cases[] = {
      {"https://127.0.0.1", true},
      {"https://127.0.0.1:8443/tools/vozelle/latest.json", true},
      {"https://localhost:1/pkg.tar.gz?x=1", true},
      {"https://[::1]:8443/", true},
      {"https://localhost:1@198.51.100.7", false},
      {"https://127.0.0.1:443@198.51.100.7/tools/vozelle/latest.json", false},
      {"https://localhost:443\\@198.51.100.7/", false},
      {"https://[::1]@198.51.100.7/", false},
      {"https://127.0.0.1.example.com/", false},
      {"https://localhost.example.com:443/", false},
      {"https://198.51.100.7/#@127.0.0.1", false},
      {"https://198.51.100.7/?@localhost", false},
      {"http://127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:8443", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases)
    EXPECT_EQ(updates::is_loopback_url(url), loopback) << url;
}

// --- the package ---

// A program folder as an install leaves it: two programs and the list of them.
struct Folder {
  test::ScratchDir scratch{"vz-package"};
  fs::path app = scratch.path() / "app";
  Folder() {
    test::write_file(app / "vozelle", "old program", true);
    test::write_file(app / "whisper-server", "old server", true);
    test::write_file(app / "package-files", test::file_list({"vozelle", "whisper-server"}));
  }
  // Everything below the scratch folder, as "path" or "path -> target" lines.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(scratch.path()); it != fs::end(it); ++it) {
      std::string line = fs::relative(it->path(), scratch.path()).string();
      if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The program's package with `extra` entries, all of them on its list.
std::vector<TarEntry> program_with(const std::string& marker, const std::vector<TarEntry>& extra) {
  auto entries = test::program_entries(marker);
  std::vector<std::string> listed = {"vozelle", "whisper-server", "whisper-cli", "resources",
                                     "resources/vad.bin"};
  for (const auto& e : extra) {
    std::string path = e.path;
    if (path.starts_with("./")) path.erase(0, 2);
    listed.push_back(path);
  }
  entries.back() = tar_file("./package-files", test::file_list(listed));
  entries.insert(entries.end() - 1, extra.begin(), extra.end());
  return entries;
}

TEST(Package, InstallSwapsTheFolderAndKeepsThePreviousOne) {
  Folder f;
  // Links that stay inside, one of them read through another and back up again.
  const auto entries = program_with(
      "new", {tar_link("./resources/current", "vad.bin"), tar_link("./res", "resources"),
              tar_link("./vad", "res/../resources/current")});
  ASSERT_TRUE(updates::install_package(make_tar(entries), f.app, "vozelle"));
  EXPECT_EQ(test::read_file(f.app / "vozelle"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::read_file(f.app / "resources" / "current"), "vad new");
  EXPECT_EQ(test::read_file(f.app / "vad"), "vad new");
  EXPECT_EQ(test::read_file(f.app.string() + ".previous/vozelle"), "old program");
  struct stat st {};
  ASSERT_EQ(::stat((f.app / "vozelle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A second install replaces the previous folder rather than stacking them.
  ASSERT_TRUE(updates::install_package(make_tar(test::program_entries("newer")), f.app, "vozelle"));
  EXPECT_EQ(test::read_file(f.app.string() + ".previous/vozelle"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(f.listing().size(), 2u + 6u + 9u);  // the two folders and what each holds
}

TEST(Package, FoldersWithoutTheirOwnEntriesAreMade) {
  Folder f;
  ASSERT_TRUE(updates::install_package(
      make_tar(
          {tar_file("vozelle", "p", 0755), tar_file("resources/models/vad.bin", "v"),
           tar_file("package-files", test::file_list({"vozelle", "resources", "resources/models",
                                                      "resources/models/vad.bin"}))}),
      f.app, "vozelle"));
  EXPECT_EQ(test::read_file(f.app / "resources" / "models" / "vad.bin"), "v");
}

TEST(Package, RefusedPackagesLeaveTheFolderUntouched) {
  constexpr std::int64_t kTerabyte = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    std::vector<TarEntry> extra;
    std::string error_start;
    bool listed = true;  // on the package's list of its files
  };
  const Case cases[] = {
      {"absolute path", {tar_file("/tmp/vz-evil", "x")}, "package entry outside the folder"},
      {"dot-dot", {tar_file("resources/../../evil", "x")}, "package entry outside the folder"},
      {"link to an absolute path", {tar_link("etc", "/etc")}, "package link leaves"},
      {"link climbing out", {tar_link("resources/up", "../../x")}, "package link leaves"},
      {"link climbing out through an earlier link",
       {tar_dir("sub"), tar_link("sub/up", ".."), tar_link("esc", "sub/up/..")},
       "package link leaves"},
      {"two levels up through an earlier link",
       {tar_dir("a/b"), tar_link("a/b/up", "../.."), tar_link("esc", "a/b/up/..")},
       "package link leaves"},
      {"a chain of two links climbing out",
       {tar_dir("sub/deeper"), tar_link("sub/up", ".."), tar_link("sub/deeper/up", "../up"),
        tar_link("esc", "sub/deeper/up/..")},
       "package link leaves"},
      {"a link climbing through one made after it",
       {tar_link("esc", "sub/up/.."), tar_dir("sub"), tar_link("sub/up", "..")},
       "package link points through"},
      {"a loop of links",
       {tar_link("a", "b"), tar_link("b", "a"), tar_link("c", "a/x")},
       "package link points through"},
      {"write through a link",
       {tar_link("r2", "resources"), tar_file("r2/x", "x")},
       "package folder r2"},
      {"hard link", {test::tar_hard_link("hard", "vozelle")}, "package entry is a hard link"},
      {"device",
       {test::tar_special("null", AE_IFCHR)},
       "package entry is not a file, folder or link"},
      {"fifo",
       {test::tar_special("pipe", AE_IFIFO)},
       "package entry is not a file, folder or link"},
      {"duplicate file", {tar_file("whisper-cli", "again", 0755)}, "package file whisper-cli"},
      {"a sparse file of a terabyte",
       {test::tar_sparse("hole", "x", kTerabyte)},
       "package entry is sparse: hole"},
      {"a file larger than the rest of the package",
       {test::tar_cut_short("big", "x", 1 << 30)},
       "package entry is larger than the rest of the package: big"},
      {"a file the list leaves out",
       {tar_file("unlisted", "x")},
       "the package holds unlisted, which its package-files list does not name",
       false},
  };
  for (const auto& c : cases) {
    Folder f;
    const auto before = f.listing();
    auto entries = test::program_entries("new");
    if (c.listed)
      entries = program_with("new", c.extra);
    else
      entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto done = updates::install_package(make_tar(entries), f.app, "vozelle");
    if (done) {
      ADD_FAILURE() << c.name << ": installed";
      continue;
    }
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.name << ": " << done.error();
    EXPECT_EQ(f.listing(), before) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/vz-evil"));
  }
  // Not an archive at all, an archive without the program, and one without a list.
  for (auto bytes :
       {std::vector<std::uint8_t>{1, 2, 3}, make_tar({tar_file("whisper-cli", "x", 0755)}),
        make_tar({tar_file("vozelle", "x", 0755)})}) {
    Folder f;
    const auto before = f.listing();
    EXPECT_FALSE(updates::install_package(bytes, f.app, "vozelle"));
    EXPECT_EQ(f.listing(), before);
  }
}

TEST(Package, SparseAndOversizeEntriesAreRefusedBeforeAnythingIsWritten) {
  const std::pair<TarEntry, std::string> cases[] = {
      {test::tar_sparse("hole", "x", std::int64_t{1} << 40), "package entry is sparse: hole"},
      {test::tar_cut_short("big", std::string(4096, 'x'), std::int64_t{1} << 30),
       "package entry is larger than the rest of the package: big"},
  };
  for (const auto& [entry, error] : cases) {
    test::ScratchDir dest{"vz-unpack"};
    auto done =
        updates::unpack_package(make_tar({tar_file("vozelle", "p", 0755), entry}), dest.path());
    if (done) {
      ADD_FAILURE() << entry.path << ": unpacked";
      continue;
    }
    EXPECT_EQ(done.error(), error);
    EXPECT_TRUE(fs::exists(dest.path() / "vozelle"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest.path() / entry.path))) << entry.path;
  }
}

// An update replaces the whole folder, so a folder that holds anything besides what the last
// package installed (the program put into a shared folder) is never swapped.
TEST(Package, AFolderHoldingMoreThanTheProgramIsNeverSwapped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& app)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a neighbour file", [](const fs::path& app) { test::write_file(app / "notes.txt", "mine"); },
       "holds notes.txt, which no package installed"},
      {"a neighbour folder",
       [](const fs::path& app) { test::write_file(app / "mine" / "a.txt", "mine"); },
       "holds mine, which no package installed"},
      {"a neighbour link", [](const fs::path& app) { fs::create_symlink("/etc", app / "etc"); },
       "holds etc, which no package installed"},
      {"no list of the program's files",
       [](const fs::path& app) { fs::remove(app / "package-files"); }, "has no package-files list"},
  };
  for (const auto& c : cases) {
    Folder f;
    c.arrange(f.app);
    const auto before = f.listing();
    auto done = updates::install_package(make_tar(test::program_entries("new")), f.app, "vozelle");
    if (done) {
      ADD_FAILURE() << c.name << ": installed";
      continue;
    }
    EXPECT_EQ(done.error(), "cannot update: " + f.app.string() + " " + c.error +
                                "; an update replaces the whole folder")
        << c.name;
    EXPECT_EQ(f.listing(), before) << c.name;
  }
}

}  // namespace
}  // namespace vz
