/*
 * The program's pages run against their native side here: our scheme is served from resources,
 * pages are kept on our origin, and a bridge script connects page and program. The script, added
 * before each load, queues calls until the web channel is up, then sends JSON or a raw body
 * (earlier pieces by put, the last by invoke) tagged with a per-load token. PageHost joins raw
 * pieces in partial_, parses the JSON body and headers into a Request and hands it to the command
 * handler. Each call's ChannelReply sends at most one answer back through the replied signal,
 * queued on the main loop.
 */
#include "shell/qt/page.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "shell/qt/shell.h"

namespace vz::shell::detail {
namespace {

// Defines window.__VOZELLE__ before any page script runs. User scripts are not subject to the
// page's content security policy, so this works under "script-src 'self'". qwebchannel.js is
// pasted in at QWEBCHANNEL_JS and stays private to this closure.
constexpr const char* kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.__VOZELLE__) return;
  /*QWEBCHANNEL_JS*/
  const token = Date.now().toString(36) + Math.random().toString(36).slice(2);
  const pending = new Map();
  const listeners = new Map();
  const waiting = [];
  let host = null;
  let nextId = 1;

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function headerMap(options) {
    const out = {};
    const h = options && options.headers;
    if (!h) return out;
    const entries = typeof Headers !== 'undefined' && h instanceof Headers ? Array.from(h.entries())
        : Array.isArray(h) ? h : Object.entries(h);
    for (const [k, v] of entries) out[String(k).toLowerCase()] = String(v);
    return out;
  }

  // A raw body crosses in pieces of 768 KiB (1 MiB of base64), each sent once the host has taken
  // the one before: neither process ever holds the whole body as one message or one text, so a
  // long take costs the program about its own size. Every piece but the last is put; the invoke
  // carries the last.
  const PIECE = 3 << 18;

  function sendRaw(id, command, bytes, headers) {
    let at = 0;
    const next = () => {
      if (bytes.length - at <= PIECE) {
        host.invoke(token, id, command, toBase64(bytes.subarray(at)), true, headers);
        return;
      }
      const piece = toBase64(bytes.subarray(at, at + PIECE));
      at += PIECE;
      host.put(token, id, bytes.length, piece, (taken) => {
        if (taken) { next(); return; }
        const p = pending.get(id);
        pending.delete(id);
        if (p) p.reject('invalid raw body');
      });
    };
    next();
  }

  function invoke(command, args, options) {
    return new Promise((resolve, reject) => {
      let bytes = null;
      let body;
      try {
        if (args instanceof ArrayBuffer) {
          bytes = new Uint8Array(args);
        } else if (ArrayBuffer.isView(args)) {
          bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        } else {
          body = JSON.stringify(args === undefined ? {} : args);
          if (body === undefined) throw new TypeError('arguments cannot be sent as JSON');
        }
      } catch (e) {
        reject(String(e));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const name = String(command);
      const headers = JSON.stringify(headerMap(options));
      const send = bytes ? () => sendRaw(id, name, bytes, headers)
                         : () => host.invoke(token, id, name, body, false, headers);
      if (host) send();
      else waiting.push(send);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function onReply(tok, id, ok, text) {
    if (tok !== token) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) { p.reject(text); return; }
    let value;
    try { value = JSON.parse(text); } catch (e) { p.reject(String(e)); return; }
    p.resolve(value);
  }

  function onEvent(event, text) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try { payload = JSON.parse(text); } catch (e) { console.error('event ' + event + ': ' + e); return; }
    for (const entry of Array.from(set)) {
      try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const h = channel.objects.vozelle;
      h.replied.connect(onReply);
      h.emitted.connect(onEvent);
      host = h;
      for (const send of waiting.splice(0)) send();
    });
  }

  Object.defineProperty(window, '__VOZELLE__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
  connect();
})();
)JS";

// Built once, on first use. If the qwebchannel.js resource cannot be opened, the marker is
// replaced with empty text.
const QString& bridge_source() {
  static const QString source = [] {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channel_js;
    if (f.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(f.readAll());
    QString s = QString::fromUtf8(kBridgeTemplate);
    s.replace(QStringLiteral("/*QWEBCHANNEL_JS*/"), channel_js);
    return s;
  }();
  return source;
}

QByteArray content_type(const QString& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},         {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff2", "font/woff2"},     {"woff", "font/woff"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},         {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},        {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  // Only the last suffix counts, lowercased: "app.min.JS" gives "js" and so text/javascript; a
  // missing or unknown suffix gives application/octet-stream.
  const QString ext = QFileInfo(path).suffix().toLower();
  for (const auto& [e, type] : kTypes)
    if (ext == QLatin1String(e)) return type;
  return "application/octet-stream";
}

// A path below the resource root, or empty when it would leave it.
QString resource_path(const QString& url_path) {
  // "/" alone is refused, so it ends in UrlNotFound. A ".." or "." segment or a backslash anywhere
  // refuses the whole path, so "/a/../b" is not normalized but rejected.
  if (!url_path.startsWith(u'/') || url_path.size() < 2) return {};
  for (const auto& part : url_path.split(u'/')) {
    if (part == u".." || part == u"." || part.contains(u'\\')) return {};
  }
  // "/index.html" becomes ":/web/index.html", a Qt resource path.
  return QStringLiteral(":/web") + url_path;
}

// Decodes base64 `text` onto the end of `out`; false (and `out` unchanged in length) when it is not
// base64.
bool append_base64(Bytes& out, const QString& text) {
  // With AbortOnBase64DecodingErrors a stray character fails the whole piece instead of being
  // skipped.
  auto decoded =
      QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  // Appended only after the whole text decoded, so on failure `out` keeps its length.
  out.insert(out.end(), decoded.decoded.begin(), decoded.decoded.end());
  return true;
}

// One per call. done_ lets the first of ok, error or the destructor answer, from any thread, and
// turns every later answer into nothing.
class ChannelReply final : public Reply {
 public:
  ChannelReply(PageHost* host, QString token, double id, std::string command)
      : host_(host), token_(std::move(token)), id_(id), command_(std::move(command)) {}
  ~ChannelReply() override {
    // A command that drops its reply must not leave the page's promise pending forever.
    if (!done_.exchange(true)) send(false, "command " + command_ + " ended without a reply");
  }
  void ok(const Json& value) override {
    if (done_.exchange(true)) return;
    std::string text;
    try {
      // If serializing throws, the page gets the error text; done_ is already set, so no second
      // answer follows.
      text = value.dump();
    } catch (const Json::exception& e) {
      send(false, e.what());
      return;
    }
    send(true, std::move(text));
  }
  void error(const std::string& text) override {
    if (done_.exchange(true)) return;
    send(false, text);
  }

 private:
  // Always queued, also on the main thread, so replies and events leave in the order they were
  // sent, whichever thread sent them.
  void send(bool ok, std::string text) {
    auto* app = QCoreApplication::instance();
    // Without an application object, as during shutdown, the answer is dropped.
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [host = host_, token = token_, id = id_, ok, text = std::move(text)] {
          // The QPointer is empty if the host was destroyed before the queued call ran, and then
          // nothing is emitted. The token goes back so the bridge of a newer load ignores the
          // answer.
          if (host) emit host->replied(token, id, ok, QString::fromStdString(text));
        },
        Qt::QueuedConnection);
  }

  // Held weakly, since answers can be sent after the page and its host are gone.
  QPointer<PageHost> host_;
  QString token_;
  double id_;
  std::string command_;
  std::atomic<bool> done_{false};
};

}  // namespace

// Scheme and host must both match; port and path are not looked at.
bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme.data(), kAppScheme.size()) &&
         url.host() == QLatin1String(kAppHost.data(), kAppHost.size());
}

QUrl app_url(const std::string& page) {
  QUrl url;
  url.setScheme(QString::fromUtf8(kAppScheme.data(), kAppScheme.size()));
  url.setHost(QString::fromUtf8(kAppHost.data(), kAppHost.size()));
  url.setPath(u'/' + QString::fromStdString(page));
  return url;
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // A method other than GET or a foreign origin is denied; a missing file gets UrlNotFound
  // instead.
  if (job->requestMethod() != "GET" || !is_app_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString path = resource_path(url.path());
  // isFile also refuses resource folders that exist.
  if (path.isEmpty() || !QFileInfo(path).isFile()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The buffer is a child of the job, so it goes away with it; the whole file is read into memory
  // first.
  auto* body = new QBuffer(job);
  body->setData(file.readAll());
  body->open(QIODevice::ReadOnly);
  job->reply(content_type(path), body);
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  auto* s = settings();
  // Pages may play sound without a click; script cannot open windows, a dropped file does not
  // navigate, local content cannot reach remote addresses and screen capture is off.
  s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            // Each request is answered at once: audio capture for our origin is granted, and any
            // other feature, or the microphone for another origin, is denied.
            const bool grant = feature == MediaAudioCapture && is_app_origin(origin);
            setFeaturePermission(origin, feature,
                                 grant ? PermissionGrantedByUser : PermissionDeniedByUser);
          });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // Holds for every navigation type and frame; a refused address is reported through
  // navigationRefused and not loaded.
  if (is_app_origin(url)) return true;
  emit navigationRefused(url);
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // With no page returned, window.open and links that ask for a new window open nothing.
  return nullptr;
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  // The pages send their own log lines through a command; the console is shown only on request.
  static const bool show = std::getenv("VOZELLE_PAGE_CONSOLE") != nullptr;
  if (!show) return;
  std::fprintf(stderr, "[page %d] %s:%d: %s\n", int(level), qPrintable(source), line,
               qPrintable(message));
}

PageHost::PageHost(QWebEnginePage* page, std::string label, const CommandHandler& handler)
    : QObject(page), page_(page), label_(std::move(label)), handler_(handler) {
  // Pieces of a body whose page went away are never finished.
  connect(page, &QWebEnginePage::loadStarted, this, [this] { partial_.clear(); });
}

bool PageHost::put(const QString& token, double id, double total, const QString& piece) {
  // Pieces are taken only while the page shows our origin; a refusal makes the bridge reject that
  // call.
  if (!page_ || !is_app_origin(page_->url())) return false;
  auto [at, fresh] = partial_.try_emplace({token, id});
  Bytes& bytes = at->second;
  // The page says the whole size up front, so the body is one allocation that never moves.
  if (fresh && total > 0 && total <= double(kMaxRawBody)) bytes.reserve(std::size_t(total));
  // Four base64 characters hold at most three bytes, so the size is checked before decoding: a
  // piece of 1048576 characters counts as 786432 bytes. A refused piece drops all pieces kept for
  // that call.
  if (bytes.size() + std::size_t(piece.size()) / 4 * 3 > kMaxRawBody ||
      !append_base64(bytes, piece)) {
    partial_.erase(at);
    return false;
  }
  return true;
}

void PageHost::invoke(const QString& token, double id, const QString& command, const QString& body,
                      bool raw, const QString& headers) {
  const std::string name = command.toStdString();
  // The reply exists before any check, so each early return still answers the page, and a handler
  // that drops it without answering leaves the destructor to send an error.
  auto reply = std::make_shared<ChannelReply>(this, token, id, name);
  if (!page_ || !is_app_origin(page_->url())) {
    reply->error("forbidden origin");
    return;
  }
  Request request;
  request.name = name;
  request.label = label_;
  request.reply = reply;
  if (raw) {
    Bytes bytes;
    // A body sent as one piece has no entry here; otherwise the last piece is added after the ones
    // put before.
    if (auto started = partial_.find({token, id}); started != partial_.end()) {
      bytes = std::move(started->second);
      partial_.erase(started);
    }
    if (!append_base64(bytes, body)) {
      reply->error("invalid raw body");
      return;
    }
    request.payload = std::move(bytes);
  } else {
    // A page can reach this transport without the bridge, so the text is checked before parsing.
    const std::string text = body.toStdString();
    if (nests_deeper_than(text)) {
      reply->error("invalid JSON payload: " + too_deep_error());
      return;
    }
    try {
      request.payload = Json::parse(text);
    } catch (const Json::exception& e) {
      reply->error(std::string("invalid JSON payload: ") + e.what());
      return;
    }
  }
  try {
    const std::string text = headers.toStdString();
    // Headers nested too deeply count as null and are left out like a non-object. Keys are
    // lowercased, so "Accept" and "accept" land on one key, one value overwriting the other.
    const Json h = nests_deeper_than(text) ? Json() : Json::parse(text);
    if (h.is_object()) {
      for (const auto& [key, value] : h.items()) {
        if (!value.is_string()) continue;
        std::string lower = key;
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        request.headers[lower] = value.get<std::string>();
      }
    }
  } catch (const Json::exception&) {
    // Headers are optional; unreadable ones are left out.
  }
  bool handled = false;
  if (handler_) {
    try {
      // The handler returns whether it took the command; once it did, answering is up to it
      // through the reply. If it throws after answering, done_ blocks the second answer.
      handled = handler_(std::move(request));
    } catch (const std::exception& e) {
      reply->error(e.what());
      return;
    }
  }
  // With no handler set, every command ends here as not found.
  if (!handled) reply->error("Command " + name + " not found");
}

PageHost* install_channel(QWebEnginePage* page, std::string label, const CommandHandler& handler) {
  // Channel and host are children of the page and are deleted with it.
  auto* channel = new QWebChannel(page);
  auto* host = new PageHost(page, std::move(label), handler);
  channel->registerObject(QStringLiteral("vozelle"), host);
  // In the main world the page's scripts, the bridge among them, see qt.webChannelTransport, which
  // connect() waits for.
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName(QStringLiteral("vozelle-bridge"));
  script.setSourceCode(bridge_source());
  // At document creation the bridge defines __VOZELLE__ before any page script; subframes get no
  // bridge.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  // The script stays in the page's collection, so every load runs it again with a fresh token.
  page->scripts().insert(script);
  return host;
}

}  // namespace vz::shell::detail
