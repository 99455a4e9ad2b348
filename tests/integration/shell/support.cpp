/*
 * Implements the test helpers on top of the Qt event loop: wait_until pumps events in short slices
 * until a condition holds or time runs out, and eval and wait_page build on it by polling the page
 * with runJavaScript, whose callbacks arrive only while events are processed. The window helpers
 * create "main" and "overlay" once per process on test pages and find their pages by label.
 * run_tool runs a program directly with a time limit and hands back its standard output.
 */
#include "support.h"

#include "window/window_config.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <memory>
#include <optional>

namespace vz::test {

// The condition is checked before the clock, so one that already holds returns true even with ms
// at zero.
bool wait_until(const std::function<bool()>& cond, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    if (timer.elapsed() > ms) return false;
    // Each pass runs a nested loop for about 5 ms, so timers, posted events and JavaScript
    // callbacks get delivered while the caller waits.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

std::expected<Json, std::string> eval(QWebEnginePage* page, const std::string& body, int ms) {
  // Each call gets its own slot, so the third eval writes window.__t[3] and never reads an earlier
  // call's outcome.
  static int counter = 0;
  const std::string slot = "window.__t[" + std::to_string(++counter) + "]";
  // The body runs inside an async function; undefined becomes null so the JSON always carries "v",
  // and the closing 0 keeps the first script's own result trivial.
  const std::string js = "window.__t = window.__t || {}; (async () => {\n" + body +
                         "\n})().then(v => { " + slot +
                         " = {ok: true, v: v === undefined ? null : v}; }, e => { " + slot +
                         " = {ok: false, e: String(e)}; }); 0;";
  page->runJavaScript(QString::fromStdString(js));
  struct State {
    bool asking = false;
    std::optional<std::string> text;
  };
  // Shared ownership keeps the state alive for a callback that arrives after a timeout has already
  // returned.
  auto state = std::make_shared<State>();
  const QString ask = QString::fromStdString("JSON.stringify(" + slot + " || null)");
  const bool settled = wait_until(
      [&] {
        if (state->text) return true;
        // Only one query is in flight at a time; the callback clears the flag so the next poll can
        // ask again.
        if (!state->asking) {
          state->asking = true;
          page->runJavaScript(ask, [state](const QVariant& v) {
            state->asking = false;
            const std::string s = v.toString().toStdString();
            // "null" means the slot is not filled yet, since the query falls back to null.
            if (!s.empty() && s != "null") state->text = s;
          });
        }
        return false;
      },
      ms);
  if (!settled) return std::unexpected("timed out: " + body);
  const Json result = Json::parse(*state->text);
  if (result.at("ok").get<bool>()) return result.at("v");
  return std::unexpected(result.at("e").get<std::string>());
}

bool wait_page(QWebEnginePage* page, const QString& url) {
  auto state = std::make_shared<std::pair<bool, QString>>(false, QString());
  return wait_until([&] {
    if (state->second == url + QStringLiteral(" complete")) return true;
    if (!state->first) {
      state->first = true;
      page->runJavaScript(QStringLiteral("location.href + ' ' + document.readyState"),
                          [state](const QVariant& v) {
                            state->first = false;
                            state->second = v.toString();
                          });
    }
    return false;
  });
}

// The program's own window table, with test pages in place of its pages.
shell::WindowConfig main_config() {
  shell::WindowConfig c = main_window_config();
  c.page = "shelltest/probe.html";
  return c;
}

shell::WindowConfig overlay_config() {
  shell::WindowConfig c = overlay_window_config();
  c.page = "shelltest/blank.html";
  return c;
}

void ensure_windows() {
  // The flag is set before the assertions, so a failed creation is not retried by later tests.
  static bool made = false;
  if (made) return;
  made = true;
  ASSERT_TRUE(qt_shell().create_window(main_config()));
  ASSERT_TRUE(qt_shell().create_window(overlay_config()));
  ASSERT_TRUE(wait_page(page_of("main"), "vozelle://app/shelltest/probe.html"));
  ASSERT_TRUE(wait_page(page_of("overlay"), "vozelle://app/shelltest/blank.html"));
}

QWebEnginePage* page_of(std::string_view label) {
  QWebEngineView* view = qt_shell().view(label);
  return view ? view->page() : nullptr;
}

std::string run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // Also false when the program never started; the process is killed and reaped before an empty
  // text is returned.
  if (!p.waitForFinished(10000)) {
    ADD_FAILURE() << "did not finish: " << program.toStdString() << " "
                  << args.join(' ').toStdString();
    p.kill();
    p.waitForFinished();
    return {};
  }
  return p.readAllStandardOutput().toStdString();
}

}  // namespace vz::test
