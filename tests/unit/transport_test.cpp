/*
 * Checks the way of a message from the page to a command and back: handleMessage tests the
 * sender's origin and the form of the body, looks the command up in the table, runs it and turns
 * its value or exception into one reply. The fixture registers small commands that each end in a
 * different way, and counts the runs of "echo" to show when nothing was run. Time stands still
 * unless a test advances the loop, so the order of replies can be checked step by step.
 */
#include "bridge/transport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "support/bridge_error.h"
#include "support/service_address.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using testing::FakePlatform;
using testing::finish;
using testing::TempFolder;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The sender that is accepted: the main frame, the exact service host, https and no port written.
// Cases below change one of these at a time.
MessageOrigin servicePage() { return MessageOrigin{true, serviceAddress().host, "https"}; }

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    // Gives its arguments back, so a test sees exactly what the command was handed, and counts the
    // call.
    table.add("echo", [this](Json args, MacHub&) -> Task<CommandResult> {
      ++runs;
      co_return args;
    });
    table.add("nothing", [](Json, MacHub&) -> Task<CommandResult> { co_return NoValue{}; });
    table.add("bad_panel", [](Json, MacHub&) -> Task<CommandResult> {
      throw BridgeError("Bad panel address");
      // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
      // would leave the plain call instead of coming out when the task is awaited.
      co_return NoValue{};
    });
    table.add("missing_file", [](Json, MacHub&) -> Task<CommandResult> {
      // The exception is thrown in the background job and comes out again where the work is
      // awaited, so it ends the command like one thrown in its own body.
      auto work = background([] { return std::filesystem::file_size("/nonexistent/lw/card.xrk"); });
      co_await work;
      co_return NoValue{};
    });
    table.add("odd_throw", [](Json, MacHub&) -> Task<CommandResult> {
      // An int is no std::exception and has no message to pass on, so the reply falls back on a
      // fixed text.
      throw 42;
      co_return NoValue{};
    });
    table.add("wait", [](Json args, MacHub&) -> Task<CommandResult> {
      // The delay runs on the loop's own clock. Without a number in "s" it is zero.
      co_await sleepFor(std::chrono::seconds(intArg(args, "s").value_or(0)));
      co_return args;
    });
  }

  Reply send(const MessageOrigin& origin, const std::string& body) {
    return finish(loop, handleMessage(hub, table, origin, body));
  }

  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json")};
  CommandTable table;
  int runs = 0;
};

TEST_F(TransportTest, RefusedMessagesAreAnsweredNotAllowedAndRunNothing) {
  const auto host = serviceAddress().host;
  struct Case {
    std::string name;
    MessageOrigin origin;
    std::string body;
  };
  const std::string ok = R"({"cmd":"echo","args":{}})";
  // Cases with a bad origin carry a good body and the other way round, so each is refused for one
  // reason. The host must be equal character by character: no sub-domain, no longer name ending in
  // it, no trailing dot and no other case.
  const std::vector<Case> cases = {
      {"iframe on the service host", {false, host, "https"}, ok},
      {"other host", {true, std::string("example.com"), "https"}, ok},
      {"sub-domain", {true, "www." + host, "https"}, ok},
      {"host as a suffix", {true, "evil" + host, "https"}, ok},
      {"host with a trailing dot", {true, host + ".", "https"}, ok},
      {"host differs in case", {true, upper(host), "https"}, ok},
      {"no host", {true, std::nullopt, "https"}, ok},
      {"empty host", {true, std::string(), "https"}, ok},
      {"plain http", {true, host, "http"}, ok},
      {"plain http on the https port", {true, host, "http", 443}, ok},
      {"another port of the service host", {true, host, "https", 8443}, ok},
      {"custom scheme", {true, host, "lwvideo"}, ok},
      {"string body", servicePage(), R"("echo")"},
      {"array body", servicePage(), R"([{"cmd":"echo"}])"},
      {"null body", servicePage(), "null"},
      {"no cmd", servicePage(), R"({"args":{}})"},
      {"numeric cmd", servicePage(), R"({"cmd":7})"},
      {"null cmd", servicePage(), R"({"cmd":null})"},
      {"invalid JSON", servicePage(), R"({"cmd":"echo",)"},
      {"trailing garbage", servicePage(), R"({"cmd":"echo"} x)"},
      {"empty body", servicePage(), ""},
      {"what a non-string argument becomes", servicePage(), "[object Object]"},
      {"deeply nested body", servicePage(),
       R"({"cmd":"echo","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}"},
      {"deeply nested args", servicePage(),
       R"({"cmd":"echo","args":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"},
  };
  for (const auto& c : cases) {
    const Reply reply = send(c.origin, c.body);
    EXPECT_EQ(reply.error, std::optional<std::string>("Not allowed")) << c.name;
    EXPECT_TRUE(std::holds_alternative<NoValue>(reply.result)) << c.name;
  }
  // A refusal has to come before the command starts; a correct error text alone would not show
  // that.
  EXPECT_EQ(runs, 0);
}

// The sender's origin is scheme, host and port; a port not written is https's 443, on either side.
TEST_F(TransportTest, TheSenderMustBeOnTheServicesPort) {
  // The service address is shared by the whole process, so it is put back at the end for the tests
  // that follow.
  const ServiceAddress saved = serviceAddress();
  struct Case {
    std::string name;
    std::optional<int> servicePort;
    std::optional<int> senderPort;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no port on either side", std::nullopt, std::nullopt, true},
      {"the default port written by the sender", std::nullopt, 443, true},
      {"the default port written by the service", 443, std::nullopt, true},
      {"another port than the default", std::nullopt, 4443, false},
      {"the service's port", 8443, 8443, true},
      {"no port when the service has one", 8443, std::nullopt, false},
      {"the default port when the service has another", 8443, 443, false},
      {"a neighbouring port", 8443, 8444, false},
  };
  int allowed = 0;
  for (const auto& c : cases) {
    allowed += c.allowed ? 1 : 0;
    setServiceAddress({saved.host, c.servicePort});
    // The checks in this loop are not fatal on purpose of order: a fatal one would return before
    // the address is restored.
    const Reply reply = send({true, saved.host, "https", c.senderPort}, R"({"cmd":"echo","args":{}})");
    EXPECT_EQ(reply.error.has_value(), !c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_EQ(reply.error, std::optional<std::string>("Not allowed")) << c.name;
    }
  }
  setServiceAddress(saved);
  // Four of the eight cases are allowed, and the fixture is new for each test, so "echo" must have
  // run four times.
  EXPECT_EQ(runs, allowed);
}

TEST_F(TransportTest, ArgumentsAreTheArgsObjectOrElseEmpty) {
  struct Case {
    std::string body;
    Json args;
  };
  // Arguments that are not an object do not cause a refusal; the command gets an empty object
  // instead. The order of the keys and extra keys beside them make no difference.
  const std::vector<Case> cases = {
      {R"({"cmd":"echo","args":{"id":3,"name":"x"}})", {{"id", 3}, {"name", "x"}}},
      {R"({"cmd":"echo","args":[1,2]})", Json::object()},
      {R"({"cmd":"echo","args":"id=3"})", Json::object()},
      {R"({"cmd":"echo","args":null})", Json::object()},
      {R"({"cmd":"echo"})", Json::object()},
      {R"({"args":{"id":1},"cmd":"echo","other":true})", {{"id", 1}}},
  };
  for (const auto& c : cases) {
    const Reply reply = send(servicePage(), c.body);
    EXPECT_FALSE(reply.error.has_value()) << c.body;
    ASSERT_TRUE(std::holds_alternative<Json>(reply.result)) << c.body;
    EXPECT_EQ(std::get<Json>(reply.result), c.args) << c.body;
  }
}

TEST_F(TransportTest, OutcomesBecomeOneReplyWithTheExactText) {
  struct Case {
    std::string cmd;
    std::optional<std::string> error;
  };
  // Names are matched by case, so "Echo" is unknown, and the text repeats the name as sent. An
  // empty name is still a string: it passes the check of the message and fails only at the lookup,
  // leaving a space at the end of the text.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt}, {"bad_panel", "Bad panel address"}, {"Echo", "Unknown command Echo"},
      {"", "Unknown command "},  {"odd_throw", "Unknown error"},
  };
  for (const auto& c : cases) {
    const Reply reply = send(servicePage(), Json{{"cmd", c.cmd}, {"args", Json::object()}}.dump());
    EXPECT_EQ(reply.error, c.error) << c.cmd;
    EXPECT_TRUE(std::holds_alternative<NoValue>(reply.result)) << c.cmd;
  }
}

TEST_F(TransportTest, AFileSystemFailureReachesThePageAsThePlatformText) {
  // The wording differs between platforms, so the expected text is taken from the same failing
  // call. The path must be the same as in the command, because it is part of the message.
  std::string platformText;
  try {
    (void)std::filesystem::file_size("/nonexistent/lw/card.xrk");
  } catch (const std::exception& e) {
    platformText = e.what();
  }
  const Reply reply = send(servicePage(), R"({"cmd":"missing_file","args":{}})");
  EXPECT_EQ(reply.error, platformText);
}

TEST_F(TransportTest, AHugeBodyAndModestNestingAreAccepted) {
  const std::string big(4 * 1024 * 1024, 'x');
  Reply reply = send(servicePage(), Json{{"cmd", "echo"}, {"args", {{"blob", big}}}}.dump());
  ASSERT_TRUE(std::holds_alternative<Json>(reply.result));
  EXPECT_EQ(std::get<Json>(reply.result)["blob"].get<std::string>().size(), big.size());

  // 100 levels are accepted while the 100000 levels in the refused messages are not, so the limit
  // on nesting has to lie between the two.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  reply = send(servicePage(), R"({"cmd":"echo","args":{"a":)" + nested + "}}");
  EXPECT_FALSE(reply.error.has_value());
  EXPECT_EQ(runs, 2);
}

TEST_F(TransportTest, RepliesGoOutWhenEachCommandEndsNotInArrivalOrder) {
  std::vector<std::string> answered;
  // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
  // coroutine's frame, so the body text stays valid while the command waits, even though the
  // string passed in is a temporary.
  auto answer = [](MacHub& hub, const CommandTable& table, std::string body,
                   std::vector<std::string>* log) -> Task<void> {
    const Reply reply = co_await handleMessage(hub, table, servicePage(), body);
    log->push_back(std::get<Json>(reply.result).at("tag").get<std::string>());
  };
  spawn(answer(hub, table, R"({"cmd":"wait","args":{"s":5,"tag":"slow"}})", &answered));
  spawn(answer(hub, table, R"({"cmd":"wait","args":{"s":1,"tag":"quick"}})", &answered));
  spawn(answer(hub, table, R"({"cmd":"echo","args":{"tag":"now"}})", &answered));
  // Runs what is ready without moving the clock, so only the command without a delay can answer.
  loop.runUntilIdle();
  EXPECT_EQ(answered, std::vector<std::string>{"now"});
  loop.advance(1s);
  EXPECT_EQ(answered, (std::vector<std::string>{"now", "quick"}));
  // One second has passed already, so four more reach the five seconds of the slow command, which
  // arrived first and answers last.
  loop.advance(4s);
  EXPECT_EQ(answered, (std::vector<std::string>{"now", "quick", "slow"}));
}

}  // namespace
}  // namespace lw
