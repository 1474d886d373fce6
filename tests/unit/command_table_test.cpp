/*
 * Checks how command arguments are read from JSON and what the registered commands answer. The
 * readers are tested alone against a table of values. The commands run by name through a table
 * filled by registerAllCommands, on a hub with fake platform parts, and a manual loop drives their
 * coroutines so that waiting takes no real time. An answer is a JSON value or NoValue, and a
 * failure arrives as a BridgeError whose message the tests compare.
 */
#include "bridge/command_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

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

constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr auto kMinInt = std::numeric_limits<std::int64_t>::min();

TEST(ArgumentReadersTest, ReadEachTypeAsTabled) {
  struct Case {
    std::string json;  // the value under key "v"
    std::optional<std::int64_t> asInt;
    std::optional<double> asDouble;
    std::optional<std::string> asString;
    std::optional<bool> asBool;
  };
  // Integers drop the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. Booleans count as
  // the numbers 1 and 0, and in return just the numbers 0 and 1 read as booleans, in any spelling
  // such as 1.0 or -0.0. A string is never converted, not even "7" or "true".
  const std::vector<Case> cases = {
      {"5", 5, 5.0, std::nullopt, std::nullopt},
      {"-5", -5, -5.0, std::nullopt, std::nullopt},
      {"0", 0, 0.0, std::nullopt, false},
      {"1", 1, 1.0, std::nullopt, true},
      {"2", 2, 2.0, std::nullopt, std::nullopt},
      {"-1", -1, -1.0, std::nullopt, std::nullopt},
      {"1.0", 1, 1.0, std::nullopt, true},
      {"-0.0", 0, -0.0, std::nullopt, false},
      {"0.5", 0, 0.5, std::nullopt, std::nullopt},
      {"2.9", 2, 2.9, std::nullopt, std::nullopt},
      {"-2.9", -2, -2.9, std::nullopt, std::nullopt},
      // Beyond the 64-bit range the integer sticks to the nearest end.
      {"1e300", kMaxInt, 1e300, std::nullopt, std::nullopt},
      {"-1e300", kMinInt, -1e300, std::nullopt, std::nullopt},
      {"9223372036854775807", kMaxInt, 9223372036854775807.0, std::nullopt, std::nullopt},
      {"18446744073709551615", kMaxInt, 18446744073709551615.0, std::nullopt, std::nullopt},
      {"-9223372036854775808", kMinInt, -9223372036854775808.0, std::nullopt, std::nullopt},
      {"true", 1, 1.0, std::nullopt, true},
      {"false", 0, 0.0, std::nullopt, false},
      {R"("7")", std::nullopt, std::nullopt, "7", std::nullopt},
      {R"("true")", std::nullopt, std::nullopt, "true", std::nullopt},
      {R"("")", std::nullopt, std::nullopt, "", std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"v":1})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json args = Json::parse(R"({"v":)" + c.json + "}");
    EXPECT_EQ(intArg(args, "v"), c.asInt) << c.json;
    EXPECT_EQ(doubleArg(args, "v"), c.asDouble) << c.json;
    EXPECT_EQ(stringArg(args, "v"), c.asString) << c.json;
    EXPECT_EQ(boolArg(args, "v"), c.asBool) << c.json;
  }
}

TEST(ArgumentReadersTest, AMissingKeyOrArgumentsThatAreNoObjectCountAsAbsent) {
  // Keys are matched by case, so "V" does not answer for "v", and neither an array nor the bare
  // string "v" is searched for it.
  for (const Json& args : {Json::object(), Json{{"V", 1}}, Json::array({1}), Json(nullptr), Json("v")}) {
    EXPECT_FALSE(intArg(args, "v")) << args;
    EXPECT_FALSE(doubleArg(args, "v")) << args;
    EXPECT_FALSE(stringArg(args, "v")) << args;
    EXPECT_FALSE(boolArg(args, "v")) << args;
  }
}

// The hub is built from the fakes and a settings file in the folder, so it stands after both and
// is destroyed before them.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() { registerAllCommands(table); }

  CommandResult run(const std::string& name, Json args = Json::object()) {
    return finish(loop, table.run(name, std::move(args), hub));
  }
  Json value(const std::string& name, Json args = Json::object()) {
    auto result = run(name, std::move(args));
    // A command that answers NoValue stops the test here under its own name.
    if (!std::holds_alternative<Json>(result)) throw std::logic_error(name + " gave no JSON value");
    return std::get<Json>(result);
  }
  std::string failure(const std::string& name, Json args = Json::object()) {
    try {
      run(name, std::move(args));
    } catch (const BridgeError& e) {
      return e.message;
    }
    // No exception gives a text that matches no expected message, so a command that wrongly
    // succeeds shows up in the comparison.
    return "(no failure)";
  }

  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json")};
  CommandTable table;
};

TEST_F(CommandTableTest, UnknownNamesFailWithTheNameExactlyAsReceived) {
  for (const std::string name :
       {"Desktop_info", "DESKTOP_INFO", "", " desktop_info", "desktop_info ", "desktop-info", "no_such"}) {
    // Nothing is trimmed or changed in case, and the empty name gives "Unknown command " with its
    // trailing space.
    EXPECT_EQ(failure(name), "Unknown command " + name);
    EXPECT_FALSE(table.has(name));
  }
}

TEST_F(CommandTableTest, AHandlerKeepsWhatItCapturedWhileItRunsEvenWhenReplaced) {
  const std::string text = std::string(64, 'k');
  // A lambda coroutine reads its captures from the closure, not from its own frame. `text` is used
  // after the sleep, so the closure must live until then even if the table has let go of it. At 64
  // characters the text is too long for the usual in-place string storage and sits on the heap.
  table.add("later", [text](Json, MacHub&) -> Task<CommandResult> {
    co_await sleepFor(1s);
    co_return Json(text);
  });
  std::optional<CommandResult> result;
  spawn([](const CommandTable& t, MacHub& h, std::optional<CommandResult>* out) -> Task<void> {
    *out = co_await t.run("later", Json::object(), h);
  }(table, hub, &result));
  // Replaces the handler while the first call sleeps; had that call used the new one, std::get
  // below would throw on NoValue.
  table.add("later", [](Json, MacHub&) -> Task<CommandResult> { co_return NoValue{}; });
  loop.advance(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<Json>(*result), Json(text));
}

TEST_F(CommandTableTest, DesktopInfoHasExactlySevenKeys) {
  fakes.hostInfo.name = "Trackside laptop";
  hub.setWatch(false);
  hub.setOpenAtLogin(true);
  // Comparing whole objects also catches a key too many, not just a wrong or missing one.
  EXPECT_EQ(value("desktop_info"), (Json{{"version", LW_VERSION},
                                         {"watch", false},
                                         {"autostart", true},
                                         {"update", nullptr},
                                         {"kept", true},
                                         {"platform", "mac"},
                                         {"device", "Trackside laptop"}}));
}

TEST_F(CommandTableTest, DesktopInfoNamesTheDeviceMacWhenThereIsNoName) {
  for (const std::optional<std::string>& name :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    fakes.hostInfo.name = name;
    EXPECT_EQ(value("desktop_info")["device"], "Mac");
  }
  // A platform with no parts at all: the device name falls back just as it does for an empty name,
  // and the two switches show their defaults.
  Platform bare;
  MacHub hubWithoutHost(bare, SettingsStore(folder / "settings.json"));
  const auto info = std::get<Json>(finish(loop, table.run("desktop_info", Json::object(), hubWithoutHost)));
  EXPECT_EQ(info["device"], "Mac");
  EXPECT_EQ(info["watch"], true);
  EXPECT_EQ(info["autostart"], false);
}

TEST_F(CommandTableTest, TakePendingHandsOverTheScansOnce) {
  DriveScan first{"/media/CARD1", "CARD1", {{1, "a.xrk", "", 10, 1700000000, "data"}}};
  DriveScan second{"/media/CARD2", "CARD2", {}};
  hub.addPending(first);
  hub.addPending(second);
  // The observer would fail if it were called while scans are still queued, so the count of 2
  // stands for the two takes: the second one notifies as well, though the queue was already empty.
  int changes = 0;
  hub.pending().observe([&](const auto& scans) {
    ++changes;
    EXPECT_TRUE(scans.empty());
  });
  EXPECT_EQ(value("take_pending"), Json::array({scanPayload(first), scanPayload(second)}));
  EXPECT_EQ(value("take_pending"), Json::array());
  EXPECT_EQ(changes, 2);
  loop.advance(5s);
  EXPECT_EQ(fakes.webViews.created, 0);  // taking them is not delivering them
}

TEST_F(CommandTableTest, UpdatesAreNeverInstalledByTheApp) {
  EXPECT_EQ(value("check_update"), Json(false));
  EXPECT_EQ(failure("install_update"),
            "Download the new version from " + serviceAddress().host + "/download/mac.");
}

TEST_F(CommandTableTest, ShowMainAnswersWithNoValue) {
  int opened = 0;
  hub.setOpenMainWindow([&] { ++opened; });
  EXPECT_TRUE(std::holds_alternative<NoValue>(run("show_main")));
  EXPECT_EQ(fakes.shell.activations, 1);
  EXPECT_EQ(opened, 1);
}

TEST_F(CommandTableTest, SetAutostartReadsOnAndDefaultsToOff) {
  struct Case {
    Json args;
    bool registered;
  };
  const std::vector<Case> cases = {
      {Json::object(), false},  {{{"on", true}}, true}, {{{"on", 1}}, true},
      {{{"on", "yes"}}, false}, {{{"on", 2}}, false},   {{{"on", false}}, false},
  };
  for (const auto& c : cases) {
    // Starts from the opposite state, so the result must come from the command. A missing or
    // unreadable "on" means off here, where set_watch takes it as on.
    fakes.loginItem.state = !c.registered;
    fakes.loginItem.calls.clear();
    EXPECT_TRUE(std::holds_alternative<NoValue>(run("set_autostart", c.args))) << c.args;
    EXPECT_EQ(fakes.loginItem.calls, std::vector<bool>{c.registered}) << c.args;
    EXPECT_EQ(hub.openAtLogin().get(), c.registered) << c.args;
  }
  // A refusal by the login item does not become a failure of the command, which still answers
  // NoValue.
  fakes.loginItem.failure = "refused";
  EXPECT_TRUE(std::holds_alternative<NoValue>(run("set_autostart", {{"on", true}})));
}

}  // namespace
}  // namespace lw
