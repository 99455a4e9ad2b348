// What pages may reach: only our origin invokes commands and gets the microphone, the pages stay on
// our origin, and the scheme serves the resources as they are.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEnginePage>

#include "shell/qt/page.h"
#include "support.h"

namespace vz::test {
namespace {

// A page that lets any document in, as if something foreign had got into one of our pages.
class OpenPage final : public shell::detail::AppPage {
 public:
  using AppPage::AppPage;

 protected:
  // Accepting every navigation lets the tests load foreign documents that AppPage would refuse.
  bool acceptNavigationRequest(const QUrl&, NavigationType, bool) override { return true; }
};

// The handler is connected before the load starts, so a fast loadFinished cannot be missed. It is
// disconnected before returning, because it captures a local. The result is whatever wait_until
// reports.
bool load_and_wait(QWebEnginePage& page, const std::function<void()>& start) {
  bool finished = false;
  auto c = QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  start();
  const bool ok = wait_until([&] { return finished; });
  QObject::disconnect(c);
  return ok;
}

// QString::arg puts the constraints into %1. The script returns 'granted' or the name of the
// exception getUserMedia threw.
constexpr const char* kMicrophone = R"(
  try {
    const s = await navigator.mediaDevices.getUserMedia(%1);
    s.getTracks().forEach((t) => t.stop());
    return 'granted';
  } catch (e) { return e.name; })";

std::string microphone_js(const char* constraints) {
  return QString::fromUtf8(kMicrophone).arg(QLatin1String(constraints)).toStdString();
}

TEST(PageChannel, RefusesOtherOrigins) {
  auto& shell = qt_shell();
  int calls = 0;
  shell.set_command_handler([&](shell::Request&& r) {
    if (r.name == "ping") ++calls;
    // Every command is answered, so only calls shows whether a ping actually reached the handler.
    r.reply->ok(true);
    return true;
  });
  ensure_windows();
  QWebEnginePage* page = page_of("main");
  const QUrl home = page->url();

  // Our page: commands answer, the microphone is granted and nothing else is.
  EXPECT_EQ(eval(page, "return await __VOZELLE__.invoke('ping', {});"), Json(true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(eval(page, microphone_js("{audio: true}")), Json("granted"));
  // Only audio is granted, so a video request from our own page is refused as well.
  EXPECT_EQ(eval(page, microphone_js("{video: true}")), Json("NotAllowedError"));
  // Sound plays without a user gesture (the page beeps on its own).
  EXPECT_EQ(eval(page, R"(
    const a = new Audio('/shelltest/beep.wav');
    try { await a.play(); return 'played'; } catch (e) { return e.name; })"),
            Json("played"));

  // Navigation away from our origin is refused and the page keeps running as it was.
  auto* app_page = qobject_cast<shell::detail::AppPage*>(page);
  ASSERT_NE(app_page, nullptr);
  std::vector<QUrl> refused;
  auto c = QObject::connect(app_page, &shell::detail::AppPage::navigationRefused,
                            [&](const QUrl& u) { refused.push_back(u); });
  // If any refused navigation had reloaded the page, window.marker would be undefined afterwards.
  ASSERT_TRUE(eval(page, "window.marker = 42; return true;"));
  // There are three refusals: another host over http, a local file, and our own scheme with a
  // different host, so the scheme alone is not enough.
  for (const char* target : {"http://127.0.0.1:9/", "file:///etc/hostname",
                             "vozelle://elsewhere/shelltest/blank.html"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(eval(page, std::string("location.href = '") + target + "'; return true;"));
    // The test waits for this exact URL to be reported, so a refusal left over from the previous
    // target cannot satisfy it.
    EXPECT_TRUE(wait_until([&] { return !refused.empty() && refused.back() == QUrl(target); }));
  }
  QObject::disconnect(c);
  EXPECT_EQ(eval(page, "return window.marker;"), Json(42));
  EXPECT_EQ(page->url(), home);
  // Popups are blocked even for a URL on our own origin.
  EXPECT_EQ(eval(page, "return window.open('vozelle://app/shelltest/blank.html') === null;"),
            Json(true));

  // A foreign document, even with the channel and the bridge in place, cannot invoke anything and
  // gets no microphone.
  OpenPage foreign(page->profile(), nullptr);
  // The foreign page shares the profile and gets the same channel, so only the origin check can
  // tell it apart.
  shell.attach_channel(foreign, "main");
  ASSERT_TRUE(load_and_wait(foreign, [&] {
    foreign.setHtml("<!DOCTYPE html><p>foreign</p>", QUrl("http://127.0.0.1:9/"));
  }));
  EXPECT_EQ(eval(&foreign, "return typeof __VOZELLE__;"), Json("object"));
  EXPECT_EQ(eval(&foreign, "return await __VOZELLE__.invoke('ping', {});"),
            std::unexpected(std::string("forbidden origin")));
  // The microphone is also refused here, which shows the permission decision follows the origin
  // too, not only the channel.
  EXPECT_EQ(eval(&foreign, microphone_js("{audio: true}")), Json("NotAllowedError"));

  QTemporaryDir dir;
  QFile file(dir.filePath("foreign.html"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("<!DOCTYPE html><p>file</p>");
  file.close();
  ASSERT_TRUE(load_and_wait(foreign, [&] { foreign.load(QUrl::fromLocalFile(file.fileName())); }));
  EXPECT_EQ(eval(&foreign, "return await __VOZELLE__.invoke('ping', {});"),
            std::unexpected(std::string("forbidden origin")));
  // Still one call: neither foreign invoke reached the handler.
  EXPECT_EQ(calls, 1);
}

TEST(AppScheme, ServesResourcesAsTheyAre) {
  // The handler claims no command, since this test only fetches resources.
  qt_shell().set_command_handler([](shell::Request&&) { return false; });
  ensure_windows();
  QWebEnginePage* page = page_of("main");

  // onerror resolves to 'failed' instead of rejecting, so one failed fetch does not stop the loop
  // over the other names.
  auto got = eval(page, R"(
    const get = (url) => new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', url);
      x.responseType = 'arraybuffer';
      x.onload = async () => resolve({status: x.status, type: x.getResponseHeader('content-type'),
        sha256: Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', x.response)))
            .map((b) => b.toString(16).padStart(2, '0')).join('')});
      x.onerror = () => resolve({status: 'failed'});
      x.send();
    });
    const names = ['probe.html', 'probe.js', 'style.css', 'data.json', 'lorem.txt', 'missing.css',
                   'vozelle://other/shelltest/style.css'];
    const out = {};
    for (const n of names) out[n] = await get(n.includes(':') ? n : '/shelltest/' + n);
    return out;)");
  ASSERT_TRUE(got) << got.error();

  const std::pair<const char*, const char*> served[] = {{"probe.html", "text/html"},
                                                        {"probe.js", "text/javascript"},
                                                        {"style.css", "text/css"},
                                                        {"data.json", "application/json"},
                                                        {"lorem.txt", "text/plain"}};
  for (const auto& [name, type] : served) {
    SCOPED_TRACE(name);
    const Json& r = (*got)[name];
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["type"], type);
    // Comparing against the hash of the source file on disk shows each resource is served byte for
    // byte, with no change to its content.
    QFile source(QStringLiteral(VZ_SOURCE_DIR "/tests/integration/shell/pages/") + name);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(r["sha256"], QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256)
                               .toHex()
                               .toStdString());
  }
  // A missing resource fails as a network error, not with an error status code.
  EXPECT_EQ((*got)["missing.css"]["status"], "failed");
  // Module scripts load from our scheme under "script-src 'self'".
  EXPECT_EQ(eval(page, R"(
    const s = document.createElement('script');
    s.type = 'module';
    s.src = '/shelltest/entry.js';
    await new Promise((resolve, reject) => { s.onload = resolve; s.onerror = reject; document.head.append(s); });
    return window.moduleAnswer;)"),
            Json(42));
  // The same path under another host on our scheme is not served.
  EXPECT_EQ((*got)["vozelle://other/shelltest/style.css"]["status"], "failed");
}

}  // namespace
}  // namespace vz::test
