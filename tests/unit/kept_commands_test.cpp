#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/status_line.h"
#include "bridge/command_table.h"
#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "fakes.h"
#include "hub/kept_hub.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "support/bridge_error.h"
#include "support/manual_loop.h"
#include "tests/support/files.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using lw::testing::readText;
using testing::FakeHttpClient;
using testing::FakePlatform;
using testing::TempFolder;

// The events one web view received, as (name, payload).
std::vector<std::pair<std::string, Json>> eventsOf(const testing::FakeWebView& view) {
  std::vector<std::pair<std::string, Json>> events;
  for (const auto& script : view.scripts) {
    const auto envelope = testing::eventEnvelope(script);
    if (!envelope) continue;
    events.emplace_back((*envelope)["n"], (*envelope)["p"]);
  }
  return events;
}

class KeptCommandsTest : public ::testing::Test {
 protected:
  KeptCommandsTest() {
    registerAllCommands(table);
    webHosts(*hub);
    installKept(*hub);
    hub->kept().freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
  }
  ~KeptCommandsTest() override {
    // Stop the upload loop: it ends once the hub and its library are gone.
    hub.reset();
    loop.advance(10s);
  }

  CommandResult run(const std::string& name, Json args = Json::object()) {
    return testing::finish(loop, table.run(name, std::move(args), *hub));
  }
  // A reply's value, whether built as a tree or written as text.
  Json value(const std::string& name, Json args = Json::object()) {
    auto result = run(name, std::move(args));
    if (const auto* text = std::get_if<PageJsonText>(&result)) return Json::parse(text->text);
    return std::get<Json>(result);
  }
  std::string failure(const std::string& name, Json args) {
    try {
      run(name, std::move(args));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::vector<std::pair<std::string, Json>> events() { return eventsOf(*fakes.webViews.views.at(0)); }

  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  // The initialiser uses folder and fakes, so both must stay declared above this member.
  std::unique_ptr<MacHub> hub = std::make_unique<MacHub>(
      fakes.platform(), SettingsStore(folder / "settings.json"),
      KeptPaths{folder / "videos/Lapwarden", folder / "data/Lapwarden/kept-videos.json"});
  CommandTable table;
};

TEST_F(KeptCommandsTest, StartRestoresTheLibraryConnectsItsEventsAndStartsTheLoop) {
  std::filesystem::create_directories(folder / "data/Lapwarden");
  std::ofstream(folder / "videos/Lapwarden/a.mp4") << std::string(1 << 20, 'a');
  std::ofstream(folder / "data/Lapwarden/kept-videos.json")
      << R"({"items":[{"vid":"a","sid":"s","name":"RACE0001.MP4","size":1048576,"file":"a.mp4","token":"t","sent":0,)"
         R"("added":1.5}],"prefs":{"auto":true,"keep_days":30,"paused":false}})";
  // Each reply in a turn of its own, as from a real server: the changes of one turn make one event.
  fakes.http.respond = [](const testing::SeenRequest& r) {
    auto answer = r.method == "GET" ? FakeHttpClient::reply(200, R"({"status":"uploading","received":0})")
                                    : FakeHttpClient::reply(200);
    answer.delay = std::chrono::milliseconds(1);
    return answer;
  };
  hub->start();
  loop.runUntilIdle();
  loop.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(hub->kept().items.size(), 1u);
  EXPECT_TRUE(hub->kept().items[0].done_at);
  std::vector<std::string> notes;
  for (const auto& [name, payload] : events()) {
    EXPECT_EQ(name, "kept-changed");
    notes.push_back(payload["status"]["note"]);
  }
  // The status query, the accepted chunk, then the finished upload and the idle loop in one turn.
  EXPECT_EQ(notes, (std::vector<std::string>{"Checking the connection\u2026", "", ""}));
  EXPECT_TRUE(events().back().second["items"][0]["done_at"].is_number());
  EXPECT_EQ(events()[1].second["items"][0]["sent"], 1048576);
  ASSERT_EQ(fakes.notifier.posted.size(), 1u);
  EXPECT_EQ(fakes.notifier.posted[0].title, "Video uploaded");
  EXPECT_EQ(fakes.notifier.posted[0].body, "RACE0001.MP4 is on Lapwarden now.");
  // Each newer "Video uploaded" takes the place of the last.
  EXPECT_EQ(fakes.notifier.posted[0].replaceKey, "video-uploaded");
  ASSERT_EQ(fakes.http.requests.size(), 3u);
  EXPECT_EQ(fakes.http.requests[0].url, "https://" LW_SERVICE_HOST "/api/video-upload/t");
}

TEST_F(KeptCommandsTest, TheMeteredSwitchIsKeptInTheSettingsAndLetsAHeldUploadGo) {
  std::filesystem::create_directories(folder / "data/Lapwarden");
  std::ofstream(folder / "videos/Lapwarden/a.mp4") << std::string(1 << 20, 'a');
  std::ofstream(folder / "data/Lapwarden/kept-videos.json")
      << R"({"items":[{"vid":"a","sid":"s","name":"RACE0001.MP4","size":1048576,"file":"a.mp4","token":"t","sent":0,)"
         R"("added":1.5}],"prefs":{"auto":true,"keep_days":30,"paused":false}})";
  fakes.http.respond = [](const testing::SeenRequest& r) {
    return r.method == "GET" ? FakeHttpClient::reply(200, R"({"status":"uploading","received":0})")
                             : FakeHttpClient::reply(200);
  };
  fakes.network.meteredNow = true;
  hub->start();
  loop.runUntilIdle();
  EXPECT_FALSE(hub->kept().uploadOnMetered()) << "off by default";
  EXPECT_EQ(hub->kept().status.note, "Waiting: the connection is metered");
  EXPECT_EQ(events().back().second["status"]["note"], "Waiting: the connection is metered");
  ASSERT_EQ(fakes.http.requests.size(), 1u);

  int heard = 0;
  hub->kept().observe([&] { ++heard; });
  setUploadOnMetered(true, *hub);
  EXPECT_GE(heard, 1) << "the menus hear of the switch";
  EXPECT_EQ(hub->settings().get("upload_on_metered"), Json(true));
  loop.advance(1s);
  ASSERT_TRUE(hub->kept().items[0].done_at);

  // The next launch reads it back.
  std::ofstream(folder / "settings2.json") << R"({"upload_on_metered": true})";
  FakePlatform other;
  MacHub again{other.platform(), SettingsStore(folder / "settings2.json"),
               KeptPaths{folder / "videos2", folder / "data2/kept-videos.json"}};
  installKept(again);
  again.start();
  EXPECT_TRUE(again.kept().uploadOnMetered());
}

TEST_F(KeptCommandsTest, KeepVideoCopiesARegisteredFileAndReportsProgressThenTheList) {
  hub->start();
  loop.runUntilIdle();
  const std::string src = folder / "RACE0001.MP4";
  std::ofstream(src, std::ios::binary) << std::string(5 * 1024 * 1024, 'v');
  const auto id = hub->registerFile(src);
  // Start has already sent events. Dropping them makes the first entry below the first one caused
  // by these commands.
  fakes.webViews.views.at(0)->scripts.clear();
  // The id after the newest was not handed out, so the lookup fails before anything is copied.
  EXPECT_EQ(failure("keep_video", {{"id", id + 1}, {"vid", "a"}, {"sid", "s"}, {"token", "t"}}),
            "Unknown file. Plug the drive in again.");
  EXPECT_EQ(failure("keep_video", {{"id", id}, {"vid", "a"}, {"sid", "s"}}), "Bad video");
  EXPECT_TRUE(std::holds_alternative<NoValue>(
      run("keep_video", {{"id", id}, {"vid", "a"}, {"sid", "s"}, {"token", "t"}})));
  const auto got = events();
  ASSERT_GE(got.size(), 2u);
  // This is the first event since the list was cleared, so the two failed attempts told the page
  // nothing.
  EXPECT_EQ(got[0].first, "keep-progress");
  // The file has 5 MiB, or 5242880 bytes, and the first report comes after 4 MiB, or 4194304.
  EXPECT_EQ(got[0].second, (Json{{"vid", "a"}, {"done", 4194304}, {"size", 5242880}}));
  EXPECT_EQ(got[1].first, "kept-changed");
  EXPECT_EQ(got[1].second["items"][0]["vid"], "a");
  EXPECT_EQ(got[1].second["items"][0]["here"], true);
  // The upload token and the file name on disk are kept by the library and must not be sent to the
  // page.
  EXPECT_FALSE(got[1].second["items"][0].contains("token"));
  EXPECT_FALSE(got[1].second["items"][0].contains("file"));
}

TEST_F(KeptCommandsTest, PrefsUploadNowRemoveListAndOpenFolder) {
  const Json snapshot = value("kept_prefs", {{"keepDays", -5}, {"auto", "no"}});
  EXPECT_EQ(snapshot["prefs"], (Json{{"auto", true}, {"keep_days", 0}, {"paused", false}}));
  EXPECT_EQ(value("kept_prefs", {{"keepDays", 99999}, {"auto", 0}})["prefs"],
            (Json{{"auto", false}, {"keep_days", 3650}, {"paused", false}}));
  EXPECT_EQ(value("kept_prefs", {{"keepDays", 12.9}})["prefs"]["keep_days"], 12);
  const Json forced = value("kept_upload_now");
  EXPECT_EQ(forced["force"], true);
  const Json paused = value("kept_prefs", {{"paused", true}});
  EXPECT_EQ(paused["force"], false);
  EXPECT_EQ(paused["prefs"]["paused"], true);
  EXPECT_EQ(value("kept_list"), hub->kept().snapshot());
  EXPECT_EQ(value("kept_list")["folder"], folder / "videos/Lapwarden");

  // An unknown vid still rewrites the state file and tells the page (callbacks connected by start).
  hub->start();
  loop.runUntilIdle();
  std::filesystem::remove(hub->kept().stateFile());
  fakes.webViews.views.at(0)->scripts.clear();
  EXPECT_TRUE(std::holds_alternative<NoValue>(run("kept_remove", {{"vid", "nope"}})));
  EXPECT_TRUE(std::holds_alternative<NoValue>(run("kept_remove")));
  loop.runUntilIdle();
  EXPECT_EQ(readText(hub->kept().stateFile()),
            R"({"items":[],"prefs":{"auto":false,"keep_days":12,"paused":true}})");
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].first, "kept-changed");

  EXPECT_TRUE(std::holds_alternative<NoValue>(run("kept_open_folder")));
  EXPECT_EQ(fakes.workspace.revealed, (std::vector<std::string>{folder / "videos/Lapwarden"}));
}

TEST_F(KeptCommandsTest, EachPageHasOneKeptChangedOnItsWayAndThenGetsTheNewest) {
  hub->start();
  loop.runUntilIdle();
  auto& mainView = *fakes.webViews.views.at(0);
  webHosts(*hub).panels["p"] = WebHosts::Panel(nullptr, std::make_unique<WebHost>(*hub, "/live"));
  auto& panelView = *fakes.webViews.views.at(1);
  for (auto* view : {&mainView, &panelView}) {
    view->takesScripts = false;
    view->scripts.clear();
  }
  const auto keepDays = [](const testing::FakeWebView& view) {
    std::vector<std::int64_t> days;
    for (const auto& [name, payload] : eventsOf(view)) {
      EXPECT_EQ(name, "kept-changed");
      days.push_back(payload["prefs"]["keep_days"]);
    }
    return days;
  };

  const auto change = [&](int days) {
    run("kept_prefs", {{"keepDays", days}});
    loop.runUntilIdle();  // the upload loop, woken by the change, tells of its status too
  };
  // The page takes what it was given, and what followed, until nothing more comes.
  const auto drain = [&](testing::FakeWebView& view) {
    while (!view.untaken.empty()) {
      view.takeScripts();
      loop.runUntilIdle();
    }
  };

  // Each change in a turn of its own: the first goes to both pages, the later ones wait for each page.
  for (const int days : {1, 2, 3}) change(days);
  EXPECT_EQ(keepDays(mainView), std::vector<std::int64_t>{1});
  EXPECT_EQ(keepDays(panelView), std::vector<std::int64_t>{1});

  // The main page takes its event: the changes made meanwhile follow in one, with the newest snapshot
  // (written off the main loop, so it arrives a turn later).
  mainView.takeScripts();
  loop.runUntilIdle();
  EXPECT_EQ(keepDays(mainView), (std::vector<std::int64_t>{1, 3}));
  change(4);
  EXPECT_EQ(keepDays(mainView), (std::vector<std::int64_t>{1, 3}));
  mainView.takeScripts();
  loop.runUntilIdle();
  EXPECT_EQ(keepDays(mainView), (std::vector<std::int64_t>{1, 3, 4}));
  // With nothing on its way, the next change goes at once.
  drain(mainView);
  auto sent = keepDays(mainView).size();
  change(5);
  ASSERT_EQ(keepDays(mainView).size(), sent + 1);
  EXPECT_EQ(keepDays(mainView).back(), 5);

  // The panel never took its first; it goes with its answer still owed, which comes late and does
  // nothing, and the main page is not held up by it.
  EXPECT_EQ(keepDays(panelView), std::vector<std::int64_t>{1});
  auto owed = std::exchange(panelView.untaken, {});
  webHosts(*hub).panels.erase("p");
  for (auto& taken : owed) taken();
  drain(mainView);
  sent = keepDays(mainView).size();
  change(6);
  ASSERT_EQ(keepDays(mainView).size(), sent + 1);
  EXPECT_EQ(keepDays(mainView).back(), 6);
}

TEST_F(KeptCommandsTest, ASnapshotWrittenOffTheMainLoopShowsTheListOfItsTurnAndTheFilesOfItsWriting) {
  hub->start();
  loop.runUntilIdle();
  auto& view = *fakes.webViews.views.at(0);
  view.takesScripts = false;
  view.scripts.clear();
  std::filesystem::create_directories(hub->kept().folder);
  const auto add = [&](const std::string& vid, bool file) {
    Item item;
    item.vid = vid;
    item.file = vid + ".mp4";
    item.done_at = 1.0;
    if (file) std::ofstream(hub->kept().folder + "/" + item.file) << "v";
    hub->kept().items.push_back(item);
    hub->kept().announce();
  };
  const auto vidsOf = [](const Json& snapshot) {
    std::vector<std::pair<std::string, bool>> vids;
    for (const auto& item : snapshot["items"]) vids.emplace_back(item["vid"], item["here"]);
    return vids;
  };

  // The values are taken when the event goes; the files are looked at when its text is written.
  loop.holdBackground(true);
  add("a", true);
  loop.runUntilIdle();
  EXPECT_TRUE(view.scripts.empty()) << "nothing reaches the page before its text is written";
  add("b", false);  // made while the first is being written: it waits
  std::filesystem::remove(hub->kept().folder + "/a.mp4");
  loop.runBackground();
  loop.runUntilIdle();
  ASSERT_EQ(eventsOf(view).size(), 1u);
  EXPECT_EQ(vidsOf(eventsOf(view)[0].second), (std::vector<std::pair<std::string, bool>>{{"a", false}}))
      << "\"here\" says what is on disk when the text is written, and the list is the one of its turn";

  // The page takes it: the waiting one goes with every change up to then, never before the first.
  std::ofstream(hub->kept().folder + "/b.mp4") << "v";
  view.takeScripts();
  loop.runUntilIdle();
  EXPECT_EQ(eventsOf(view).size(), 1u) << "still being written";
  loop.runBackground();
  loop.runUntilIdle();
  ASSERT_EQ(eventsOf(view).size(), 2u);
  EXPECT_EQ(vidsOf(eventsOf(view)[1].second),
            (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}}));
  loop.holdBackground(false);
}

TEST_F(KeptCommandsTest, APageGoneWhileItsSnapshotIsWrittenGetsNothingAndTheOthersGoOn) {
  hub->start();
  loop.runUntilIdle();
  webHosts(*hub).panels["p"] = WebHosts::Panel(nullptr, std::make_unique<WebHost>(*hub, "/live"));
  auto& mainView = *fakes.webViews.views.at(0);
  for (auto* view : fakes.webViews.views) view->scripts.clear();
  loop.holdBackground(true);
  hub->kept().setPrefs(std::nullopt, 7, std::nullopt);
  loop.runUntilIdle();               // the event goes: its text is being written
  webHosts(*hub).panels.erase("p");  // its view goes with it: nothing may reach that view any more
  loop.runBackground();
  loop.runUntilIdle();
  loop.holdBackground(false);
  loop.runUntilIdle();
  ASSERT_FALSE(eventsOf(mainView).empty());
  EXPECT_EQ(eventsOf(mainView).back().second["prefs"]["keep_days"], 7);
  EXPECT_EQ(fakes.webViews.views.size(), 1u) << "the panel's view is gone";
}

TEST_F(KeptCommandsTest, TheRepliesOfChangesShowTheChangeAndTheFilesAsTheyAre) {
  std::filesystem::create_directories(hub->kept().folder);
  Item item;
  item.vid = "a";
  item.file = "a.mp4";
  hub->kept().items.push_back(item);
  std::ofstream(hub->kept().folder + "/a.mp4") << "v";
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, Json>>{{"kept_list", Json::object()},
                                                 {"kept_prefs", {{"keepDays", 3}}},
                                                 {"kept_upload_now", Json::object()}}) {
    const Json reply = value(command, args);
    EXPECT_EQ(reply, hub->kept().snapshot()) << command;
    EXPECT_EQ(reply["items"][0]["here"], true) << command;
  }
  EXPECT_EQ(value("kept_upload_now")["force"], true);
  std::filesystem::remove(hub->kept().folder + "/a.mp4");
  EXPECT_EQ(value("kept_prefs", {{"keepDays", 4}})["items"][0]["here"], false);
}

TEST_F(KeptCommandsTest, TheStatusLineSourceReadsTheLibraryAndHearsEveryChange) {
  const auto source = keptStatusLine(*hub);
  int heard = 0;
  source.observe([&] { ++heard; });
  EXPECT_EQ(source.read(), "No videos waiting to upload");
  Item item;
  item.vid = "a";
  item.size = 2'500'000'000;
  hub->kept().items.push_back(item);
  hub->kept().announce();
  EXPECT_EQ(source.read(), "Videos waiting to upload: 1 \u00B7 2.5 GB");
  hub->kept().setStatus(Status{"a", std::nullopt, "Checking"});
  run("kept_prefs", {{"auto", true}});
  EXPECT_EQ(heard, 3);
}

}  // namespace
}  // namespace lw
