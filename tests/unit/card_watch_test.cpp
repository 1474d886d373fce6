/*
 * Plugs temporary folders into a hub on a fake platform as if they were cards, and checks whether
 * that leads to a question, a queued scan, a script for the page or nothing. A test makes the
 * card, may store it as remembered, then mounts it and drains the manual loop before it looks at
 * the fakes. The fakes keep what they recorded, so a test that mounts repeatedly compares with
 * earlier counts or clears the lists.
 */
#include "hub/card_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/web_hosts.h"
#include "fakes.h"
#include "hub/folder_pick.h"
#include "hub/mac_hub.h"
#include "support/manual_loop.h"
#include "support/unicode.h"
#include "tests/support/files.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using lw::testing::writeFile;
using testing::FakePlatform;
using testing::TempHome;

constexpr const char* kUnknownBody = "Open Lapwarden and choose Import to read it (once per card).";

// The hub is built from the fake platform and a settings file in the temporary home, so it is
// declared after them and destroyed before them.
class CardWatchTest : public ::testing::Test {
 protected:
  CardWatchTest() : hub(fake.platform(), SettingsStore(home / "config/Lapwarden/settings.json")) {
    webHosts(hub);
    installCardWatch(hub);
    hub.start();
  }

  // A card folder named `name` under the temporary home holding `files` logger files.
  std::string makeCard(const std::string& name, int files) {
    const auto root = std::filesystem::path(home / name);
    std::filesystem::create_directories(root);
    for (int i = 0; i < files; ++i) writeFile(root / ("LOG" + std::to_string(i) + ".XRK"), "logger bytes");
    // A file the scan does not keep: a card made with 12 files must be announced as 12, and one
    // made with 0 is still not an empty folder.
    writeFile(root / "README.TXT", "not kept");
    return root.string();
  }

  // Remembers the card as a first pick would: its volume UUID keys the chosen folder.
  void remember(const std::string& root, const std::string& uuid, const std::string& chosen = {}) {
    // A card is known through two steps: its root gives the UUID, and the setting "bm:" plus that
    // UUID gives the folder. An empty `chosen` stands for the root itself.
    fake.volumeIdentity.uuids[root] = uuid;
    hub.settings().set("bm:" + uuid, chosen.empty() ? root : chosen);
  }

  void mount(const std::string& root) {
    fake.volumes.mount(root);
    loop.runUntilIdle();
  }

  // Every script the main view ran that delivers "drive-found".
  std::vector<std::string> driveFoundScripts() const {
    std::vector<std::string> found;
    for (auto* view : fake.webViews.views)
      for (const auto& script : view->scripts)
        if (script.find("drive-found") != std::string::npos) found.push_back(script);
    return found;
  }

  ManualLoop loop;
  TempHome home;
  FakePlatform fake;
  MacHub hub;
};

TEST_F(CardWatchTest, WithTheWatchOffNothingHappensForKnownOrUnknownCards) {
  const auto known = makeCard("NO NAME", 12);
  const auto unknown = makeCard("OTHER", 3);
  remember(known, "1234-ABCD");
  hub.setWatch(false);

  mount(known);
  mount(unknown);

  EXPECT_TRUE(fake.notifier.posted.empty());
  EXPECT_TRUE(hub.pending().get().empty());
  EXPECT_FALSE(hub.pendingAsk());
  // No id was handed out, so not even the known card was scanned.
  EXPECT_EQ(hub.nextId(), 0);
  EXPECT_TRUE(driveFoundScripts().empty());
}

TEST_F(CardWatchTest, AnUnknownCardAsksForOneImportAndScansNothing) {
  const auto root = makeCard("NO NAME", 12);
  mount(root);

  ASSERT_EQ(fake.notifier.posted.size(), 1u);
  EXPECT_EQ(fake.notifier.posted[0].title, "Card plugged in: NO NAME");
  EXPECT_EQ(fake.notifier.posted[0].body, kUnknownBody);
  EXPECT_EQ(hub.pendingAsk(), root);
  EXPECT_EQ(hub.nextId(), 0);
  EXPECT_TRUE(hub.pending().get().empty());
}

TEST_F(CardWatchTest, AStaleRememberedFolderCountsAsNoAccess) {
  const auto root = makeCard("NO NAME", 12);
  // GONE is never created, so the UUID is known but its stored path leads nowhere, and the card is
  // treated like one never seen.
  remember(root, "1234-ABCD", root + "/GONE");
  mount(root);

  ASSERT_EQ(fake.notifier.posted.size(), 1u);
  EXPECT_EQ(fake.notifier.posted[0].title, "Card plugged in: NO NAME");
  EXPECT_EQ(hub.pendingAsk(), root);
}

TEST_F(CardWatchTest, AKnownCardGoesToThePageOnlyWhenTheMainWindowIsInView) {
  struct Case {
    const char* name;
    bool active;
    std::vector<std::pair<std::string, bool>> windows;  // title, visible
    bool atOnce;
  };
  // Going to the page at once takes an active app and a visible window titled exactly "Lapwarden".
  // A hidden window of that title does not block a visible one behind it, and a trailing space
  // makes it another title.
  const std::vector<Case> cases = {
      {"active, main window visible", true, {{"Lapwarden", true}}, true},
      {"active, a hidden main window before a visible one",
       true,
       {{"Lapwarden", false}, {"Lapwarden", true}},
       true},
      {"in the background, main window visible", false, {{"Lapwarden", true}}, false},
      {"active, main window minimised", true, {{"Lapwarden", false}}, false},
      {"active, main window closed", true, {}, false},
      {"active, only a panel visible", true, {{"Lapwarden", false}, {"Telemetry", true}}, false},
      {"active, a title that only starts alike", true, {{"Lapwarden ", true}}, false},
  };
  const auto root = makeCard("NO NAME", 12);
  remember(root, "1234-ABCD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.shell.active = c.active;
    fake.shell.windowList.clear();
    for (const auto& [title, visible] : c.windows) fake.shell.addWindow(title, visible);
    // The cases share one hub and one card, so leftovers go first; an old notification would turn
    // the expected count of 1 into 2.
    hub.takePending();
    fake.notifier.posted.clear();
    const auto scriptsBefore = driveFoundScripts().size();
    // nextId() is the last id handed out, and every mount scans the card anew: the first case gets
    // ids 1 to 12, the second 13 to 24, and so on.
    const auto firstId = hub.nextId() + 1;

    mount(root);

    if (c.atOnce) {
      ASSERT_EQ(driveFoundScripts().size(), scriptsBefore + 1);
      // The page gets this mount's own scan, with the ids it just registered.
      EXPECT_NE(driveFoundScripts().back().find("\"root\":\"" + root + "\""), std::string::npos);
      EXPECT_NE(driveFoundScripts().back().find("\"id\":" + std::to_string(firstId)), std::string::npos);
      EXPECT_TRUE(hub.pending().get().empty());
      EXPECT_TRUE(fake.notifier.posted.empty());
    } else {
      EXPECT_EQ(driveFoundScripts().size(), scriptsBefore);
      ASSERT_EQ(hub.pending().get().size(), 1u);
      EXPECT_EQ(hub.pending().get()[0].root, root);
      EXPECT_EQ(hub.pending().get()[0].label, "NO NAME");
      EXPECT_EQ(hub.pending().get()[0].files.size(), 12u);
      ASSERT_EQ(fake.notifier.posted.size(), 1u);
      EXPECT_EQ(fake.notifier.posted[0].title, "Lapwarden found new data");
      EXPECT_EQ(fake.notifier.posted[0].body, "NO NAME \u00B7 12 files. Click to import.");
    }
  }
}

TEST_F(CardWatchTest, PluggingACardInAgainKeepsOnlyItsNewerScanAfterTheOthers) {
  const auto card = makeCard("NO NAME", 12);
  const auto other = makeCard("CAM", 1);
  remember(card, "1234-ABCD");
  remember(other, "5555-0000");

  // The ids follow the mounts: the card takes 1 to 12, the other one 13, and the card again 14 to
  // 25. The repeated scan drops the card's first entry and joins at the end, which leaves the
  // queue as other, card.
  mount(card);
  mount(other);
  mount(card);

  const auto& pending = hub.pending().get();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].root, other);
  EXPECT_EQ(pending[1].root, card);
  // The newer scan registered the card's files again, under the highest ids.
  EXPECT_EQ(pending[1].files.front().id, 14);
  EXPECT_EQ(pending[1].files.back().id, hub.nextId());
  // "files" even for one file.
  EXPECT_EQ(fake.notifier.posted[1].body, "CAM \u00B7 1 files. Click to import.");
}

TEST_F(CardWatchTest, AQueuedScanReachesThePageOneSecondAfterAClick) {
  const auto root = makeCard("NO NAME", 12);
  remember(root, "1234-ABCD");
  fake.shell.addWindow("Lapwarden", false);
  mount(root);
  ASSERT_EQ(hub.pending().get().size(), 1u);

  hub.showMain();  // what a click on the notification does
  // The two steps pin the delay from both sides: nothing after 999 ms, delivery at 1000 ms.
  loop.advance(999ms);
  EXPECT_TRUE(driveFoundScripts().empty());
  loop.advance(1ms);
  EXPECT_EQ(driveFoundScripts().size(), 1u);
  EXPECT_TRUE(hub.pending().get().empty());
}

TEST_F(CardWatchTest, TheWholeVolumeIsScannedWhicheverFolderOnItWasPicked) {
  const auto root = makeCard("NO NAME", 2);
  writeFile(std::filesystem::path(root) / "DCIM" / "C001.MP4", "video");
  // The stored folder makes the card known but does not limit the scan: two logger files in the
  // root and one video in DCIM make 3, where DCIM alone would give 1.
  remember(root, "1234-ABCD", root + "/DCIM");
  mount(root);

  ASSERT_EQ(hub.pending().get().size(), 1u);
  EXPECT_EQ(hub.pending().get()[0].root, root);
  EXPECT_EQ(hub.pending().get()[0].files.size(), 3u);
}

TEST_F(CardWatchTest, AKnownCardWithoutDataShowsNothing) {
  const auto root = makeCard("EMPTY", 0);
  remember(root, "9999-0000");
  // With the app in view a scan with files would go straight to the page, so the missing script
  // shows that a scan without files is dropped.
  fake.shell.active = true;
  fake.shell.addWindow("Lapwarden", true);
  mount(root);

  EXPECT_TRUE(fake.notifier.posted.empty());
  EXPECT_TRUE(hub.pending().get().empty());
  EXPECT_TRUE(driveFoundScripts().empty());
  EXPECT_FALSE(hub.pendingAsk());
}

TEST_F(CardWatchTest, NotificationsAreCutToWholeCharactersAndGetFreshUUIDs) {
  struct Case {
    std::string title, body, wantTitle, wantBody;
  };
  const std::string accented = "e\u0301";                                   // two code points, one character
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one ZWJ emoji
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limits are 80 characters for a title and 200 for a body, counted as a reader sees them.
  // Eighty accented letters are 160 code points and 240 bytes, so a cut counted in either would
  // keep too few.
  const std::vector<Case> cases = {
      {std::string(100, 't'), std::string(300, 'b'), std::string(80, 't'), std::string(200, 'b')},
      {std::string(80, 't'), std::string(200, 'b'), std::string(80, 't'), std::string(200, 'b')},
      {times(accented, 81), times(family, 201), times(accented, 80), times(family, 200)},
      {"", "", "", ""},
  };
  for (const auto& c : cases) postNotification(c.title, c.body, hub);

  ASSERT_EQ(fake.notifier.posted.size(), cases.size());
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fake.notifier.posted[i].title, cases[i].wantTitle);
    EXPECT_EQ(fake.notifier.posted[i].body, cases[i].wantBody);
    EXPECT_TRUE(std::regex_match(fake.notifier.posted[i].id, uuid)) << fake.notifier.posted[i].id;
    ids.insert(fake.notifier.posted[i].id);
  }
  EXPECT_EQ(ids.size(), cases.size());
}

TEST_F(CardWatchTest, SetWatchAndNotifyCommandsUseTheirDefaults) {
  CommandTable table;
  registerImporterCommands(table);
  auto run = [&](std::string name, Json args) {
    // The lambda captures nothing, because its closure dies with this statement while the
    // coroutine may still be running. Name and arguments are kept by value in the coroutine's
    // frame; the table and the hub outlive it.
    spawn([](const CommandTable& t, std::string n, Json a, MacHub& h) -> Task<void> {
      co_await t.run(std::move(n), std::move(a), h);
    }(table, std::move(name), std::move(args), hub));
    loop.runUntilIdle();
  };
  const std::string settingsPath = hub.settings().path();
  // A new store on the same path reads what was saved, not what the hub holds in memory.
  auto storedWatch = [&] { return SettingsStore(settingsPath).get("watch"); };

  struct WatchCase {
    Json args;
    bool want;
  };
  // A missing or unreadable value means on: "off" and 2 do not read as booleans and give true. The
  // 0 just before "off" leaves the watch off, so a command that changed nothing would be noticed.
  const std::vector<WatchCase> watchCases = {
      {{{"on", false}}, false}, {Json::object(), true}, {{{"on", 0}}, false},
      {{{"on", "off"}}, true},  {{{"on", 2}}, true},    {{{"on", 1}}, true},
  };
  for (const auto& c : watchCases) {
    SCOPED_TRACE(c.args.dump());
    run("set_watch", c.args);
    EXPECT_EQ(hub.watch().get(), c.want);
    EXPECT_EQ(storedWatch(), Json(c.want));
  }

  run("notify", Json::object());
  run("notify", {{"title", "Lap 3"}, {"body", "Best lap"}});
  run("notify", {{"title", 7}, {"body", false}});
  ASSERT_EQ(fake.notifier.posted.size(), 3u);
  EXPECT_EQ(fake.notifier.posted[0].title, "Lapwarden");
  EXPECT_EQ(fake.notifier.posted[0].body, "");
  EXPECT_EQ(fake.notifier.posted[1].title, "Lap 3");
  EXPECT_EQ(fake.notifier.posted[1].body, "Best lap");
  EXPECT_EQ(fake.notifier.posted[2].title, "Lapwarden");
}

}  // namespace
}  // namespace lw
