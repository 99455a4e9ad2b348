#pragma once
// Helpers for driving the Qt shell and its pages from tests that run inside its event loop.
#include <QString>
#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "shell/json.h"
#include "shell/qt/shell.h"

class QWebEnginePage;

namespace vz::test {

// The one shell of the test process (made in main.cpp, whose ready hook runs the tests).
shell::QtShell& qt_shell();

// Processes events until `cond` holds; false when `ms` milliseconds passed first.
bool wait_until(const std::function<bool()>& cond, int ms = 30000);

// Runs `body`, the body of an async JavaScript function, in the page and waits for it to settle:
// its value (as JSON) or its rejection text.
std::expected<Json, std::string> eval(QWebEnginePage* page, const std::string& body,
                                      int ms = 30000);

// Waits until the page has loaded the document at `url`.
bool wait_page(QWebEnginePage* page, const QString& url);

// The windows "main" and "overlay" as the program declares them, on test pages.
shell::WindowConfig main_config();
shell::WindowConfig overlay_config();
// Creates both windows once per process and waits for their pages.
void ensure_windows();
QWebEnginePage* page_of(std::string_view label);

// Output of a command line (no shell involved), or an empty text when it fails to run.
std::string run_tool(const QString& program, const QStringList& args);

// What a window manager's close button does: WM_DELETE_WINDOW sent to the X window.
bool send_close_request(unsigned long x_window);

}  // namespace vz::test

// Lets GoogleTest print eval outcomes (found through the JSON type's namespace).
namespace nlohmann {
inline void PrintTo(const std::expected<vz::Json, std::string>& v, std::ostream* os) {
  *os << (v ? v->dump() : "error: " + v.error());
}
}  // namespace nlohmann
