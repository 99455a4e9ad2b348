// The page channel between real pages and the command handler: arguments, raw bodies, replies and
// events, as the pages use them.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QWebEnginePage>
#include <future>
#include <mutex>

#include "support.h"

namespace vz::test {
namespace {

std::string sha256_hex(const shell::Bytes& bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

Json headers_json(const std::map<std::string, std::string>& headers) {
  Json out = Json::object();
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

TEST(PageChannel, CarriesCommandsRepliesAndEvents) {
  auto& shell = qt_shell();
  auto release_slow = std::make_shared<std::promise<void>>();
  std::shared_future<void> slow_released = release_slow->get_future().share();
  std::optional<Json> early_args, report;
  std::vector<std::string> labels;

  shell.set_command_handler([&](shell::Request&& r) {
    labels.push_back(r.label);
    auto reply = r.reply;
    if (r.name == "early") {
      early_args = std::get<Json>(r.payload);
      reply->ok(Json{{"got", std::get<Json>(r.payload)}});
    } else if (r.name == "report") {
      if (std::get<Json>(r.payload)["seen"]["query"] == "?again")
        report = std::get<Json>(r.payload);
      reply->ok(nullptr);
    } else if (r.name == "echo") {
      if (!std::holds_alternative<Json>(r.payload)) return reply->error("not JSON"), true;
      reply->ok(Json{{"payload", std::get<Json>(r.payload)}, {"headers", headers_json(r.headers)}});
    } else if (r.name == "body") {
      if (!std::holds_alternative<shell::Bytes>(r.payload)) return reply->error("not raw"), true;
      const auto& bytes = std::get<shell::Bytes>(r.payload);
      Json mode = r.headers.contains("mode") ? Json(r.headers.at("mode")) : Json(nullptr);
      reply->ok(Json{{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}, {"mode", mode}});
    } else if (r.name == "slow") {
      shell.runtime().spawn([reply, slow_released] {
        slow_released.wait();
        reply->ok("slow");
      });
    } else if (r.name == "fast") {
      shell.runtime().spawn([reply, release_slow] {
        reply->ok("fast");
        release_slow->set_value();
      });
    } else if (r.name == "twice") {
      reply->ok("first");
      reply->ok("second");
      reply->error("third");
    } else if (r.name == "drop") {
      // keeps no reply
    } else if (r.name == "fails") {
      shell.runtime().spawn([reply] { reply->error("disco cheio"); });
    } else if (r.name == "burst") {
      shell.runtime().spawn([&shell, reply] {
        for (int i = 0; i < 200; ++i) shell.events().emit_to("main", "tick", Json{{"i", i}});
        reply->ok("done");
        shell.events().emit_to("main", "tick", Json{{"i", 200}});
      });
    } else {
      return false;
    }
    return true;
  });
  ensure_windows();
  QWebEnginePage* page = page_of("main");
  ASSERT_NE(page, nullptr);

  // A fresh load: the page's first script finds the bridge, calls before the channel is up, and the
  // inline script stays blocked by the page's policy.
  page->load(QUrl("vozelle://app/shelltest/probe.html?again"));
  ASSERT_TRUE(wait_until([&] { return report.has_value(); }));
  EXPECT_EQ(*early_args, Json({{"n", 1}}));
  EXPECT_EQ((*report)["seen"],
            Json({{"api", "object"}, {"inlineRan", false}, {"query", "?again"}}));
  EXPECT_EQ((*report)["reply"], Json({{"got", {{"n", 1}}}}));
  EXPECT_EQ(labels.back(), "main");

  // JSON arguments and replies keep their key order both ways; header names arrive in lower case.
  auto echoed = eval(page, R"(
    const args = {b: 1, a: [true, null, 'olá ✓'], nested: {z: 1, y: {x: 2.5}}};
    const r = await __VOZELLE__.invoke('echo', args, {headers: {Mode: 'translate'}});
    const none = await __VOZELLE__.invoke('echo');
    return {same: JSON.stringify(r.payload) === JSON.stringify(args), r, none};)");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_TRUE((*echoed)["same"].get<bool>()) << echoed->dump();
  EXPECT_EQ((*echoed)["r"]["headers"], Json({{"mode", "translate"}}));
  EXPECT_EQ((*echoed)["none"]["payload"], Json::object());

  // Raw bodies reach the command as exactly the bytes the page holds: a one-minute take, an
  // ArrayBuffer, an empty body and a view into the middle of a larger buffer.
  auto bodies = eval(page, R"(
    const hex = async (v) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', v)))
        .map((b) => b.toString(16).padStart(2, '0')).join('');
    const take = new Uint8Array(1920044);
    for (let i = 0; i < take.length; i++) take[i] = (i * 31 + (i >> 8)) & 255;
    const buffer = take.buffer.slice(0, 44);
    const empty = new Uint8Array(0);
    const middle = take.subarray(1001, 3001);
    const cases = [[take, {mode: 'translate'}], [buffer, undefined], [empty, {Mode: 'transcribe'}],
                   [middle, {}]];
    const out = [];
    for (const [data, headers] of cases) {
      const got = await __VOZELLE__.invoke('body', data, headers ? {headers} : undefined);
      out.push({sent: {size: data.byteLength, sha256: await hex(data)}, got});
    }
    return out;)");
  ASSERT_TRUE(bodies) << bodies.error();
  ASSERT_EQ(bodies->size(), 4u);
  const Json modes[] = {"translate", nullptr, "transcribe", nullptr};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& c = (*bodies)[i];
    EXPECT_EQ(c["got"]["size"], c["sent"]["size"]) << i;
    EXPECT_EQ(c["got"]["sha256"], c["sent"]["sha256"]) << i;
    EXPECT_EQ(c["got"]["mode"], modes[i]) << i;
  }
  EXPECT_EQ((*bodies)[0]["got"]["size"], 1920044);

  // Replies resolve in the order the commands finish; each call gets exactly one outcome.
  auto outcomes = eval(page, R"(
    const order = [];
    const slow = __VOZELLE__.invoke('slow').then((v) => order.push(v));
    const fast = __VOZELLE__.invoke('fast').then((v) => order.push(v));
    await Promise.all([slow, fast]);
    const settle = (p) => p.then((v) => ({ok: v}), (e) => ({error: e}));
    return {order,
            twice: await settle(__VOZELLE__.invoke('twice')),
            drop: await settle(__VOZELLE__.invoke('drop')),
            fails: await settle(__VOZELLE__.invoke('fails')),
            unknown: await settle(__VOZELLE__.invoke('x', {})),
            cased: await settle(__VOZELLE__.invoke('Echo', {}))};)");
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ((*outcomes)["order"], Json({"fast", "slow"}));
  EXPECT_EQ((*outcomes)["twice"], Json({{"ok", "first"}}));
  EXPECT_EQ((*outcomes)["drop"], Json({{"error", "command drop ended without a reply"}}));
  EXPECT_EQ((*outcomes)["fails"], Json({{"error", "disco cheio"}}));
  EXPECT_EQ((*outcomes)["unknown"], Json({{"error", "Command x not found"}}));
  EXPECT_EQ((*outcomes)["cased"], Json({{"error", "Command Echo not found"}}));

  // Events sent from a task thread arrive in order, and the reply sent between them arrives
  // between them.
  auto burst = eval(page, R"(
    const seen = [];
    await __VOZELLE__.listen('tick', (e) => seen.push(e.payload.i));
    const done = __VOZELLE__.invoke('burst').then(() => seen.length);
    const before = await done;
    await new Promise((r) => { const t = setInterval(() => { if (seen.length > 200) { clearInterval(t); r(); } }, 5); });
    return {before, inOrder: seen.every((v, i) => v === i), count: seen.length};)");
  ASSERT_TRUE(burst) << burst.error();
  EXPECT_EQ(*burst, Json({{"before", 200}, {"inOrder", true}, {"count", 201}}));

  // emit_all reaches every window, emit_to only the one named; an unlistened handler hears nothing.
  QWebEnginePage* overlay = page_of("overlay");
  const std::string listen_js = R"(
    window.got = [];
    await __VOZELLE__.listen('only', (e) => got.push([e.event, e.payload]));
    await __VOZELLE__.listen('all', (e) => got.push([e.event, JSON.stringify(e.payload)]));
    const un = await __VOZELLE__.listen('gone', (e) => got.push([e.event, e.payload]));
    un();
    return true;)";
  ASSERT_TRUE(eval(page, listen_js));
  ASSERT_TRUE(eval(overlay, listen_js));
  shell.events().emit_to("overlay", "only", Json{{"w", "overlay"}});
  shell.events().emit_to("nowhere", "only", Json{{"w", "nowhere"}});
  shell.events().emit_all("gone", Json{{"w", "all"}});
  shell.events().emit_all("all", Json{{"z", 1}, {"a", 2}});
  const std::string collect_js = R"(
    await new Promise((r) => { const t = setInterval(() => {
      if (got.some((g) => g[0] === 'all')) { clearInterval(t); r(); } }, 5); });
    return got;)";
  auto main_got = eval(page, collect_js);
  auto overlay_got = eval(overlay, collect_js);
  ASSERT_TRUE(main_got) << main_got.error();
  ASSERT_TRUE(overlay_got) << overlay_got.error();
  EXPECT_EQ(*main_got, Json::parse(R"([["all", "{\"z\":1,\"a\":2}"]])"));
  EXPECT_EQ(*overlay_got,
            Json::parse(R"([["only", {"w": "overlay"}], ["all", "{\"z\":1,\"a\":2}"]])"));
}

long status_kb(const char* key) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ')[0].toLong();
  return -1;
}

// A long take is the largest thing a page sends. It must cost the program about its own size,
// not several copies of it as text, while arriving byte for byte, also two at a time.
TEST(PageChannel, ALongRawBodyCostsAboutItsOwnSize) {
  auto& shell = qt_shell();
  shell.set_command_handler([&](shell::Request&& r) {
    if (r.name != "body" || !std::holds_alternative<shell::Bytes>(r.payload)) return false;
    const auto& bytes = std::get<shell::Bytes>(r.payload);
    r.reply->ok(Json{{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    return true;
  });
  ensure_windows();
  QWebEnginePage* page = page_of("main");
  ASSERT_NE(page, nullptr);
  const std::string make = R"(
    const hex = async (v) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', v)))
        .map((b) => b.toString(16).padStart(2, '0')).join('');
    const body = (n, seed) => { const b = new Uint8Array(n);
      for (let i = 0; i < n; i++) b[i] = (i * seed + (i >> 10)) & 255; return b; };
    const send = async (b) => ({got: await __VOZELLE__.invoke('body', b),
                                sent: {size: b.byteLength, sha256: await hex(b)}});)";

  // Sizes around the pieces a body crosses in, sent two at a time.
  auto pairs = eval(page, make + R"(
    const out = [];
    for (const n of [786431, 786432, 786433, 2 * 786432, 2 * 786432 + 1])
      out.push(...await Promise.all([send(body(n, 7)), send(body(n + 3, 13))]));
    return out;)");
  ASSERT_TRUE(pairs) << pairs.error();
  ASSERT_EQ(pairs->size(), 10u);
  for (const Json& c : *pairs) EXPECT_EQ(c["got"], c["sent"]) << c.dump();

  constexpr long kBodyMb = 64;
  ASSERT_TRUE(eval(page, make + "window.big = body(" + std::to_string(kBodyMb << 20) +
                             ", 31); window.bigHash = await hex(big); return true;"));
  {
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    ASSERT_TRUE(reset.open(QIODevice::WriteOnly));
    reset.write("5");  // the peak starts again from the present resident size
  }
  const long before = status_kb("VmRSS:");
  auto big = eval(page, R"(
    const got = await __VOZELLE__.invoke('body', big);
    return got.size === big.byteLength && got.sha256 === bigHash;)",
                  120000);
  const long peak = status_kb("VmHWM:");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*big, Json(true));
  const double rise = double(peak - before) / 1024 / kBodyMb;
  std::printf("a %ld MB body raised the peak resident memory by %.2f times its size\n", kBodyMb,
              rise);
  EXPECT_LE(rise, 3.0);
}

// A page script can load its own copy of the channel's client and call the host object directly,
// past the bridge; deep nesting must then be refused before the text is parsed or copied.
TEST(PageChannel, RefusesDeepNestingFromScriptsThatSkipTheBridge) {
  auto& shell = qt_shell();
  std::mutex m;
  std::vector<std::size_t> seen_sizes;
  shell.set_command_handler([&](shell::Request&& r) {
    if (r.name != "set_setting") return false;
    // Copied on a task thread, as the program's commands do.
    shell.runtime().spawn([&, payload = std::get<Json>(r.payload), reply = r.reply] {
      Json copy = payload;
      std::lock_guard l(m);
      seen_sizes.push_back(copy.dump().size());
      reply->ok(nullptr);
    });
    return true;
  });
  ensure_windows();
  QWebEnginePage* page = page_of("main");
  ASSERT_NE(page, nullptr);
  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  ASSERT_TRUE(client.open(QIODevice::ReadOnly));
  auto outcome = eval(page, client.readAll().toStdString() + R"(
    const nested = (n) => '['.repeat(n) + ']'.repeat(n);
    const host = await new Promise((r) => new QWebChannel(qt.webChannelTransport, (c) => r(c.objects.vozelle)));
    const call = (id, value, headers) => new Promise((resolve) => {
      host.replied.connect((token, i, ok, text) => { if (token === 'raw' && i === id) resolve({ok, text}); });
      host.invoke('raw', id, 'set_setting', '{"key":"prompt","value":' + value + '}', false, headers);
    });
    return [await call(1, nested(60000), '{}'), await call(2, nested(255), '{}'),
            await call(3, '"x"', nested(60000))];)");
  // The page's own bridge no longer hears its transport; a fresh load gives it back.
  page->load(QUrl("vozelle://app/shelltest/blank.html"));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->size(), 3u);
  EXPECT_EQ(
      (*outcome)[0],
      Json({{"ok", false}, {"text", "invalid JSON payload: JSON nested deeper than 256 levels"}}));
  EXPECT_EQ((*outcome)[1], Json({{"ok", true}, {"text", "null"}}))
      << "255 levels are within the limit";
  EXPECT_EQ((*outcome)[2], Json({{"ok", true}, {"text", "null"}})) << "deep headers are left out";
  std::lock_guard l(m);
  EXPECT_EQ(seen_sizes.size(), 2u) << "the deep message never reached a command";
}

}  // namespace
}  // namespace vz::test
