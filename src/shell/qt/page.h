#pragma once
// Inside the Qt shell: our scheme's handler, the page policy and the page channel's host object.
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <map>
#include <string>
#include <utility>

#include "shell/channel.h"

namespace vz::shell::detail {

bool is_app_origin(const QUrl& url);
QUrl app_url(const std::string& page);

// Serves "vozelle://app/<path>" from the ":/web/" resources. QFile reads them, since the program's
// resources are compressed.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// A page of the program: it stays on our origin, opens no other window, and only our origin gets
// the microphone (every other feature is denied).
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent);

 signals:
  void navigationRefused(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
};

// The one object a page's channel publishes (as "vozelle"). The bridge script calls invoke; the
// signals carry replies and events back as JSON text, in the order they were sent.
// The largest raw body a page may send: far beyond any take, short of what would exhaust memory.
inline constexpr std::size_t kMaxRawBody = std::size_t(1) << 31;

class PageHost final : public QObject {
  Q_OBJECT
 public:
  PageHost(QWebEnginePage* page, std::string label, const CommandHandler& handler);
  const std::string& label() const { return label_; }

 public slots:
  // `token` tells one page load from the next, so a late reply never reaches a reloaded page.
  // `body` is JSON text, or base64 of the raw body when `raw` (of its last piece, when pieces
  // before it were put); `headers` is a JSON object.
  void invoke(const QString& token, double id, const QString& command, const QString& body,
              bool raw, const QString& headers);
  // One more base64 piece of the raw body of call `id`, whose whole size is `total` bytes; false
  // when the piece is refused (not base64, too large, or not from our origin).
  bool put(const QString& token, double id, double total, const QString& piece);

 signals:
  void replied(const QString& token, double id, bool ok, const QString& text);
  void emitted(const QString& event, const QString& payload);

 private:
  QPointer<QWebEnginePage> page_;
  std::string label_;
  const CommandHandler& handler_;
  // Raw bodies whose last piece has not come yet, by call.
  std::map<std::pair<QString, double>, Bytes> partial_;
};

// Gives `page` its channel and the bridge script (which must be in place before the first load).
PageHost* install_channel(QWebEnginePage* page, std::string label, const CommandHandler& handler);

}  // namespace vz::shell::detail
