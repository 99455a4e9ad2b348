// The connection test of the settings page against a loopback chat service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/commands.h"
#include "config/app_config.h"
#include "support/fakes.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Serves a canned chat answer from a loopback httplib server on a free port and points the command
// at it through VOZELLE_TEST_OPENROUTER_BASE.
class TestOpenrouter : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      // The answer takes this long on the test clock.
      fake.clock.mono += answer_takes;
      res.set_content(R"({"choices":[{"message":{"content":"Teste de conexão."}}]})",
                      "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    setenv("VOZELLE_TEST_OPENROUTER_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    AppConfig c = default_config();
    c.openrouterApiKey = "sk-or-test";
    fake.state.config.replace(c);
  }
  void TearDown() override {
    unsetenv("VOZELLE_TEST_OPENROUTER_BASE");
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<test::CapturedReply> call() {
    auto reply = std::make_shared<test::CapturedReply>();
    EXPECT_TRUE(dispatch_command(
        fake.app, shell::Request{"test_openrouter", Json::object(), {}, "main", reply}));
    // Draining runs the command's queued work, so the reply is complete when call returns.
    fake.runtime.drain();
    return reply;
  }

  test::FakeApp fake;
  httplib::Server server;
  std::thread thread;
  std::chrono::nanoseconds answer_takes{};
};

TEST_F(TestOpenrouter, RepliesTheWholeMillisecondsOfTheRequest) {
  // Where the request starts inside a millisecond must not add one to the reply.
  struct Case {
    std::chrono::nanoseconds start_offset, takes;
    std::int64_t reply;
  } cases[] = {{0ns, 0ns, 0},        {0ns, 412ms, 412},           {900us, 249'300us, 249},
               {999'999ns, 1ns, 0},  {999'999ns, 1'000'001ns, 1}, {100us, 999'999ns, 0},
               {500us, 1500ms, 1500}};
  for (const auto& c : cases) {
    fake.clock.mono = 5000s + c.start_offset;
    answer_takes = c.takes;
    auto reply = call();
    ASSERT_TRUE(reply->done);
    EXPECT_EQ(reply->value, Json(c.reply))
        << reply->err.value_or("") << " after " << c.takes.count() << " ns";
  }
}

}  // namespace
}  // namespace vz
