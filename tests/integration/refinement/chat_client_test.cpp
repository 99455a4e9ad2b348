// The chat client against loopback HTTP servers that record what they receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "refinement/refinement.h"
#include "shell/json.h"

namespace vz::refinement {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One request as the server received it; remote_port lets tests tell connections apart, since
// requests on one reused connection share the client's port.
struct Recorded {
  std::string method;
  std::string path;
  httplib::Headers headers;  // as sent, without the server's own bookkeeping entries
  std::string body;
  int remote_port = 0;
};

// A handler may wait here for the test to let it go, so no test depends on a sleep's length.
class Gate {
 public:
  // Waits until open() or 10 s pass, so a handler cannot hang forever when a test fails before
  // opening. The predicate also covers an open() that came before wait().
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // The flag is set under the lock so a waiter cannot check it and then miss the notify.
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Each POST, on any path, is recorded and waiters are notified before the test's handler runs,
  // so wait_for_requests sees a request while its handler still works. The four address entries
  // httplib adds to the headers are dropped so tests compare only what the client sent.
  explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.path, {}, req.body, req.remote_port};
      for (const auto& [name, value] : req.headers) {
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT") {
          r.headers.emplace(name, value);
        }
      }
      {
        std::lock_guard lock(m_);
        requests_.push_back(std::move(r));
      }
      cv_.notify_all();
      handler_(req, res);
    });
    // The client keeps its connection open; a short idle limit lets stop() return soon after.
    server_.set_keep_alive_timeout(1);
    // Binding first, then listening on a thread, makes the port known before the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the loop waiting forever.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~RecordingServer() { stop(); }

  void stop() {
    server_.stop();
    // The join runs at most once, so a test may call stop() before the destructor calls it again.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() {
    // Returns a copy taken under the lock, so callers can read while handler threads still append.
    std::lock_guard lock(m_);
    return requests_;
  }
  // True once `n` requests have arrived, waiting up to `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    // The predicate guards against spurious wakeups and against requests that arrived before the
    // wait began.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
};

using Result = std::expected<std::string, std::string>;

// Readable in a failure message, unlike the bytes gtest prints for an expected.
std::string shown(const Result& r) {
  // For example an error Result with the text "x" shows as "error: x".
  return r ? "ok: " + *r : "error: " + r.error();
}

// A minimal chat completion body: one choice whose assistant message holds content.
std::string answer(std::string_view content) {
  Json body = Json::object();
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  body["id"] = "gen-1";
  body["choices"] = Json::array({std::move(choice)});
  return body.dump();
}

// Points the client at one loopback server for the length of a test.
class ChatClientTest : public ::testing::Test {
 protected:
  void serve(RecordingServer::Handler handler) {
    // Replacing server_ destroys any earlier server, which stops it; the variable is set only once
    // the new server is running and its port known.
    server_ = std::make_unique<RecordingServer>(std::move(handler));
    setenv("VOZELLE_TEST_OPENROUTER_BASE", server_->base().c_str(), 1);
  }
  void TearDown() override {
    // Opening the gate first releases handlers blocked in Gate::wait, so stop() can join promptly
    // instead of waiting out the gate's 10 s.
    gate_.open();
    if (server_) server_->stop();
    unsetenv("VOZELLE_TEST_OPENROUTER_BASE");
  }
  RecordingServer& server() { return *server_; }

  Gate gate_;
  std::unique_ptr<RecordingServer> server_;
};

TEST_F(ChatClientTest, TranslationSendsExactlyTheseHeadersAndBodyBytes) {
  serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer("  \n こんにちは、世界。 \n"), "application/json");
  });
  // Text, model and key are padded with whitespace and the model has a leading "~"; the exact body
  // below shows all of them trimmed, the "~" gone and the answer's padding removed.
  const auto result =
      translate_text("  olá mundo \n", "ja", "  ~openai/gpt-4o-mini ", " sk-or-v1-secret \t", 5s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "こんにちは、世界。");

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/chat/completions");
  const std::string body =
      "{\"model\":\"openai/gpt-4o-mini\",\"messages\":[{\"role\":\"system\",\"content\":\"You are "
      "a professional translator. Translate the user's text to Japanese. Keep the natural "
      "register of speech, preserve punctuation, and DO NOT translate technical terms, code, "
      "command names, or proper nouns — keep them in their original form. Output ONLY the "
      "translation, with no preamble, quotes, or commentary.\"},{\"role\":\"user\",\"content\":"
      "\"olá mundo\"}],\"temperature\":0.2,\"provider\":{\"sort\":\"latency\"}}";
  // Compared as whole bytes, so key order, number formatting and escaping all count.
  EXPECT_EQ(r.body, body);

  // The whole header multimap is compared, so any extra or missing header fails the test.
  httplib::Headers expected = {
      {"Accept", "*/*"},
      {"Authorization", "Bearer sk-or-v1-secret"},
      {"Content-Length", std::to_string(body.size())},
      {"Content-Type", "application/json"},
      {"Host", "127.0.0.1:" + std::to_string(server().port())},
      {"X-Title", "Vozelle"},
  };
  // The referer is a build setting; without one the header is left out.
  if (!std::string_view(VZ_HTTP_REFERER).empty()) {
    expected.emplace("HTTP-Referer", VZ_HTTP_REFERER);
  }
  EXPECT_EQ(r.headers, expected);
}

TEST_F(ChatClientTest, RefinementSendsItsPromptTheTrimmedTextAndTheCleanedModel) {
  serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer("Bom dia, Vozelle."), "application/json");
  });
  const auto result = refine_text("\n  é tipo bom dia vozele  ", "PT", " Vozelle ", "rewrite",
                                  " */google/gemini-flash-latest", "key", 5s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "Bom dia, Vozelle.");

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is parsed rather than compared byte for byte because the expected prompt comes from
  // refinement_prompt.
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "google/gemini-flash-latest");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], refinement_prompt("pt", "Vozelle", "rewrite"));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"], "é tipo bom dia vozele");
}

// One canned reply: ok says whether the client should succeed, and text is matched against the
// value or the error.
struct Shape {
  const char* name;
  int status;
  const char* content_type;
  std::string body;
  bool ok;
  ::testing::Matcher<std::string> text;
};

TEST_F(ChatClientTest, EveryAnswerShapeGivesItsResultOrErrorText) {
  // Covers success shapes, a body in ISO-8859-1 that must arrive as UTF-8, malformed bodies, and
  // error statuses with and without an error object.
  const Shape shapes[] = {
      {"trimmed answer", 200, "application/json", answer(" \t Bom dia. \n"), true, "Bom dia."},
      {"blank answer is no change", 200, "application/json", answer(" \n "), true, ""},
      {"other 2xx", 201, "application/json", answer("ok"), true, "ok"},
      {"answer in the named charset", 200, "application/json; charset=iso-8859-1",
       "{\"choices\":[{\"message\":{\"content\":\"Ol\xe1\"}}]}", true, "Olá"},
      {"empty choices", 200, "application/json", R"({"choices":[]})", false,
       "OpenRouter returned no choices"},
      {"missing choices", 200, "application/json", R"({"id":"x"})", false,
       "Bad OpenRouter response: missing field `choices` — body: {\"id\":\"x\"}"},
      {"null content", 200, "application/json", R"({"choices":[{"message":{"content":null}}]})",
       false,
       "Bad OpenRouter response: invalid type: null, expected a string — body: "
       "{\"choices\":[{\"message\":{\"content\":null}}]}"},
      {"not JSON", 200, "text/html", "<html>oops</html>", false,
       AllOf(StartsWith("Bad OpenRouter response: parse error at line 1, column 1"),
             ::testing::EndsWith(" — body: <html>oops</html>"))},
      {"error object", 401, "application/json",
       R"({"error":{"message":"No auth credentials found","code":401}})", false,
       "OpenRouter 401 Unauthorized — No auth credentials found"},
      {"error page", 502, "text/html", "<html>bad gateway</html>", false,
       "OpenRouter 502 Bad Gateway: <html>bad gateway</html>"},
      {"JSON that is not an error object", 400, "application/json", R"({"message":"x"})", false,
       "OpenRouter 400 Bad Request: {\"message\":\"x\"}"},
      {"empty error body", 429, "text/plain", "", false, "OpenRouter 429 Too Many Requests: "},
  };
  // The handler reads the shape through this pointer; the loop sends one request at a time, so
  // setting it before each request is enough.
  const Shape* current = nullptr;
  serve([&current](const httplib::Request&, httplib::Response& res) {
    res.status = current->status;
    res.set_content(current->body, current->content_type);
  });
  for (const auto& shape : shapes) {
    current = &shape;
    const auto result = translate_text("bom dia", "en", "m", "k", 5s);
    // ASSERT stops at the first shape whose success differs, since its text would then be matched
    // against the wrong side.
    ASSERT_EQ(result.has_value(), shape.ok) << shape.name << ": " << shown(result);
    EXPECT_THAT(result ? *result : result.error(), shape.text) << shape.name;
  }
}

TEST_F(ChatClientTest, AKeyEchoedByTheServerNeverReachesTheErrorText) {
  const std::string key = "sk-or-v1-0123456789abcdef";
  std::string echo_as;
  // The key comes back inside a JSON error message or an HTML page, depending on echo_as.
  serve([&echo_as](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    res.status = 401;
    if (echo_as == "message") {
      Json body = Json::object();
      body["error"] = Json::object({{"message", "bad credentials: " + auth}});
      res.set_content(body.dump(), "application/json");
    } else {
      res.set_content("<p>rejected " + auth + "</p>", "text/html");
    }
  });
  for (const char* shape : {"message", "page"}) {
    echo_as = shape;
    const auto result = refine_text("bom dia", "pt", "", "light", "m", key, 5s);
    ASSERT_FALSE(result.has_value()) << shape;
    // Both echo forms must show the marker in place of the key and still begin with the status.
    EXPECT_THAT(result.error(), AllOf(Not(HasSubstr(key)), HasSubstr("[redacted]"),
                                      StartsWith("OpenRouter 401 Unauthorized")))
        << shape;
  }
  ASSERT_EQ(server().requests().size(), 2u);
  // Confirms the key really was sent, so what is tested is redaction of the reply, not a key that
  // never left.
  EXPECT_EQ(server().requests()[0].headers.find("Authorization")->second, "Bearer " + key);
}

TEST_F(ChatClientTest, BlankTextBadKeyOrEmptyModelSendNothing) {
  serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer("x"), "application/json");
  });
  struct Case {
    const char* name;
    Result result;
    std::string wanted;
  } cases[] = {
      {"refine blank text", refine_text(" \n\t\u00A0", "pt", "g", "light", "", "", 5s), "ok: "},
      {"translate blank text", translate_text("", "en", "", "", 5s), "ok: "},
      {"refine blank key", refine_text("bom dia", "pt", "", "light", "", " \t ", 5s),
       "error: API key vazia — configure em Configurações → Refinamento"},
      {"translate blank key", translate_text("bom dia", "en", "m", "", 5s),
       "error: API key vazia — configure em Configurações → Tradução"},
      {"refine model of symbols", refine_text("bom dia", "pt", "", "light", "  /*-  ", "k", 5s),
       "error: Modelo OpenRouter vazio — ex: google/gemini-flash-latest"},
      {"translate blank model", translate_text("bom dia", "en", " ", "k", 5s),
       "error: Modelo OpenRouter vazio — ex: google/gemini-flash-latest"},
      // A line break would let the key write request headers of its own.
      {"key with a line break", translate_text("bom dia", "en", "m", "sk-1\r\nX-Injected: 1", 5s),
       "error: OpenRouter request failed: the API key holds a line break or another control "
       "character"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.result), c.wanted) << c.name;
  // Blank text, bad keys and empty models must all be decided before any connection is made.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ChatClientTest, NoAnswerInTimeIsARequestFailure) {
  serve([this](const httplib::Request&, httplib::Response& res) {
    // The handler stays blocked until TearDown opens the gate, well after the 300 ms limit passes.
    gate_.wait();
    res.set_content(answer("late"), "application/json");
  });
  const auto result = refine_text("bom dia", "pt", "", "light", "m", "k", 300ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(),
              AllOf(StartsWith("OpenRouter request failed: "), HasSubstr("timed out")));
}

TEST_F(ChatClientTest, HeadersInTimeButNotTheBodyIsAReadFailure) {
  serve([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [this](std::size_t, httplib::DataSink& sink) {
                                       // Six bytes of body go out after the headers and then the
                                       // stream stalls, so the failure comes while reading the
                                       // body, with its own message prefix.
                                       sink.write("{\"choi", 6);
                                       gate_.wait();
                                       sink.done();
                                       return true;
                                     });
  });
  const auto result = translate_text("bom dia", "en", "m", "k", 300ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(),
              AllOf(StartsWith("Failed to read OpenRouter response: "), HasSubstr("timed out")));
}

TEST_F(ChatClientTest, AServerThatIsGoneIsARequestFailure) {
  serve([](const httplib::Request&, httplib::Response&) {});
  // With the server stopped its port refuses connections, so the failure is in the request itself.
  server().stop();
  const auto result = translate_text("bom dia", "en", "m", "k", 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("OpenRouter request failed: "));
}

TEST_F(ChatClientTest, ARedirectIsNotFollowed) {
  // A second server the redirect points to; it must receive nothing.
  RecordingServer elsewhere([](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer("followed"), "application/json");
  });
  const std::string target = elsewhere.base() + "/api/v1/chat/completions";
  serve([&target](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", target);
    res.set_content("moved", "text/plain");
  });
  const auto result = translate_text("bom dia", "en", "m", "sk-secret", 5s);
  // The 307 comes back as an error with its status and body instead of being followed.
  EXPECT_EQ(shown(result), "error: OpenRouter 307 Temporary Redirect: moved");
  EXPECT_EQ(server().requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ChatClientTest, SuccessiveRequestsReuseOneConnection) {
  serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer("ok"), "application/json");
  });
  ASSERT_TRUE(translate_text("um", "en", "m", "k", 5s).has_value());
  ASSERT_TRUE(refine_text("dois", "pt", "", "light", "m", "k", 5s).has_value());
  ASSERT_TRUE(translate_text("três", "en", "m", "k", 5s).has_value());
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Equal client ports show that translate_text and refine_text go out on one kept connection.
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
}

TEST_F(ChatClientTest, ConcurrentRequestsRunSideBySide) {
  // Each handler holds its answer until both requests are in: a client that ran them one after
  // the other would leave the first waiting and time out.
  serve([this](const httplib::Request& req, httplib::Response& res) {
    // Counts requests recorded before their handlers run, so each handler can see the other's
    // arrival.
    const bool both = server().wait_for_requests(2, 5s);
    res.set_content(
        answer(both ? "together: " +
                          Json::parse(req.body)["messages"][1]["content"].get<std::string>()
                    : "alone"),
        "application/json");
  });
  auto first =
      std::async(std::launch::async, [] { return translate_text("um", "en", "m", "k", 10s); });
  auto second = std::async(std::launch::async,
                           [] { return refine_text("dois", "pt", "", "light", "m", "k", 10s); });
  // "together" in both answers proves each handler saw two requests while it was still running.
  EXPECT_EQ(shown(first.get()), "ok: together: um");
  EXPECT_EQ(shown(second.get()), "ok: together: dois");
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // Different client ports show the side-by-side requests used separate connections.
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

}  // namespace
}  // namespace vz::refinement
