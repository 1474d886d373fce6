/*
 * Checks the settings store and the hub that links the platform's drives, windows and login item
 * to the web pages. The settings tests set values, run the loop so that the background write
 * lands, and read them back through a second store on the same path. The hub tests feed in mounts,
 * scans and events, then read the outcome from the scripts the fake web views recorded, the fake
 * shell's windows and the loop's timers. Mounts, delayed deliveries and events written as text
 * need the loop to run or advance first, while emit, flushPending and showMain show their effect
 * as soon as they return.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "support/bridge_error.h"
#include "support/manual_loop.h"
#include "support/service_address.h"
#include "tests/support/files.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using lw::testing::writeFile;
using testing::FakePlatform;
using testing::FakeWebView;
using testing::TempFolder;

// Builds a scan of one file without touching the disk; the label is the last part of the path, so
// "/media/CARD1" gives "CARD1". The id is not registered with any hub, so a test that wants to
// resolve it has to register the file as well.
DriveScan scanOf(const std::string& root, std::int64_t firstId) {
  DriveScan scan;
  scan.root = root;
  scan.label = std::filesystem::path(root).filename();
  scan.files.push_back({firstId, "a.xrk", "", 10, 1700000000, "data"});
  return scan;
}

// ---- settings

TEST(SettingsStoreTest, AMissingOrBrokenFileMeansNoSettings) {
  TempFolder folder;
  // The cases are a file that is absent, text that is not JSON, an array and a bare string (valid
  // JSON, but not objects), an empty file and an object cut off midway. Each has to read as no
  // settings, without an exception.
  for (const std::optional<std::string>& contents :
       {std::optional<std::string>{}, {"not json"}, {"[1,2]"}, {"\"watch\""}, {""}, {"{\"watch\": fa"}}) {
    const auto path = folder / "settings.json";
    std::filesystem::remove(path);
    if (contents) writeFile(path, *contents);
    SettingsStore store(path);
    EXPECT_FALSE(store.get("watch").has_value()) << contents.value_or("(no file)");
  }
}

TEST(SettingsStoreTest, KeysAndTextThatAreNotUtf8SurviveARestartUnchanged) {
  ManualLoop loop;
  TempFolder folder;
  const auto path = folder / "settings.json";
  const std::string latin1Key = "bm:/media/u/Caf\xe9";
  const std::string latin1Path = "/media/u/Caf\xe9/\xc9t\xe9";
  // The length is passed because the text begins with a zero byte, at which a plain C string would
  // end: 1 byte for the zero, 7 for "base64:" and 4 for the rest make 12. Text that already looks
  // encoded must come back as it was set, not decoded.
  const std::string marked = std::string("\0base64:QUJD", 12);  // looks like the file's own byte form
  {
    SettingsStore store(path);
    store.set("watch", false);
    store.set(latin1Key, latin1Path);
    store.set("bm:1234-ABCD", "DCIM/\xff");
    store.set("bm:marked", marked);
    // The writes run in the background, so the loop has to go idle before the file is read.
    loop.runUntilIdle();
  }
  std::ifstream in(path, std::ios::binary);
  const auto text = std::string(std::istreambuf_iterator<char>(in), {});
  // The parser rejects bytes that are not UTF-8, so a raw 0xE9 written straight into the file
  // would fail here.
  EXPECT_TRUE(nlohmann::json::accept(text)) << "the file is JSON, so UTF-8";

  SettingsStore again(path);
  EXPECT_EQ(again.get("watch"), nlohmann::json(false));
  EXPECT_EQ(again.get(latin1Key), nlohmann::json(latin1Path));
  EXPECT_EQ(again.get("bm:1234-ABCD"), nlohmann::json("DCIM/\xff"));
  EXPECT_EQ(again.get("bm:marked"), nlohmann::json(marked));
}

TEST(SettingsStoreTest, AFileWithPlainTextReadsAsItAlwaysDid) {
  TempFolder folder;
  const auto path = folder / "settings.json";
  writeFile(
      path,
      R"({"watch": true, "bm:1234-ABCD": "/media/u/NO NAME", "bm:/home/u/Caf\u00e9": "/home/u/Caf\u00e9"})");
  SettingsStore store(path);
  EXPECT_EQ(store.get("bm:1234-ABCD"), nlohmann::json("/media/u/NO NAME"));
  EXPECT_EQ(store.get("bm:/home/u/Caf\u00e9"), nlohmann::json("/home/u/Caf\u00e9"));
  EXPECT_EQ(store.get("watch"), nlohmann::json(true));
}

TEST(SettingsStoreTest, EverySetIsOnDiskForTheNextRunAndMakesTheFolder) {
  ManualLoop loop;
  TempFolder folder;
  // Neither "config" nor "Lapwarden" exists yet, so the store has to create both levels before it
  // can write.
  const auto path = folder / "config/Lapwarden/settings.json";
  {
    SettingsStore store(path);
    store.set("watch", false);
    store.set("bm:1234-ABCD", "/media/card/DCIM");
    loop.runUntilIdle();
  }
  SettingsStore again(path);
  EXPECT_EQ(again.get("watch"), nlohmann::json(false));
  EXPECT_EQ(again.get("bm:1234-ABCD"), nlohmann::json("/media/card/DCIM"));
  EXPECT_EQ(std::filesystem::status(folder / "config/Lapwarden").type(),
            std::filesystem::file_type::directory);
}

TEST(SettingsStoreTest, AFailedWriteIsAbsorbedAndTheValueHoldsForThisRun) {
  ManualLoop loop;
  TempFolder folder;
  // A plain file in place of the parent folder makes the write fail whatever rights the test runs
  // with, which a read-only folder would not do for root.
  writeFile(folder / "blocker", "a file where the folder should be");
  SettingsStore store(folder / "blocker/settings.json");
  EXPECT_NO_THROW(store.set("watch", false));
  EXPECT_NO_THROW(loop.runUntilIdle());
  // The value is read from memory, since nothing could reach the disk.
  EXPECT_EQ(store.get("watch"), nlohmann::json(false));
}

TEST(SettingsStoreTest, AKeyThatIsNotUtf8DoesNotStopLaterWrites) {
  ManualLoop loop;
  TempFolder folder;
  const auto path = folder / "settings.json";
  SettingsStore store(path);
  // All settings share one file, and the JSON library by default throws when asked to write text
  // that is not UTF-8. Without special handling, this one key would keep "watch" from being saved
  // too.
  store.set("bm:/media/caf\xe9", "/media/caf\xe9");  // a Latin-1 folder name
  store.set("watch", false);
  loop.runUntilIdle();
  EXPECT_EQ(SettingsStore(path).get("watch"), nlohmann::json(false));
}

// ---- hub

class HubTest : public ::testing::Test {
 protected:
  // Builds a hub on the test's settings file. Without settingsText a file already there is left
  // alone, so a second hub made in the same test reads what the first one saved.
  std::unique_ptr<MacHub> makeHub(std::optional<std::string> settingsText = std::nullopt) {
    const auto path = folder / "settings.json";
    if (settingsText) writeFile(path, *settingsText);
    auto hub = std::make_unique<MacHub>(fakes.platform(), SettingsStore(path));
    webHosts(*hub);  // as the app does: events reach the hub's web hosts
    return hub;
  }

  // Gives back a copy, so scripts that arrive later do not change a list already taken. A null
  // view counts as one that received nothing.
  std::vector<std::string> scriptsOf(FakeWebView* view) {
    return view ? view->scripts : std::vector<std::string>{};
  }

  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
};

TEST_F(HubTest, WatchComesFromTheSettingAndIsTrueUnlessItIsTheBooleanFalse) {
  struct Case {
    std::optional<std::string> settings;
    bool watch;
  };
  // Only the JSON boolean false turns the watch off. The number 0, the string "false" and null all
  // leave it on, and "[false]" is not an object, so it counts as having no settings.
  const std::vector<Case> cases = {
      {std::nullopt, true},          {"{}", true},
      {"{\"watch\": false}", false}, {"{\"watch\": true}", true},
      {"{\"watch\": 0}", true},      {"{\"watch\": \"false\"}", true},
      {"{\"watch\": null}", true},   {"[false]", true},
  };
  for (const auto& c : cases) {
    // makeHub keeps an existing file when it is given no text, so the removal makes the "no file"
    // case hold wherever it stands in the list.
    std::filesystem::remove(folder / "settings.json");
    EXPECT_EQ(makeHub(c.settings)->watch().get(), c.watch) << c.settings.value_or("(no file)");
  }
}

TEST_F(HubTest, InitialStateAndLoginItemReadOnce) {
  fakes.loginItem.state = true;
  auto hub = makeHub();
  EXPECT_TRUE(hub->openAtLogin().get());
  // The state is read once while the hub is built; asking openAtLogin for its value does not go
  // back to the system.
  EXPECT_EQ(fakes.loginItem.reads, 1);
  EXPECT_TRUE(hub->pending().get().empty());
  EXPECT_THROW(hub->fileURL(1), BridgeError);
  EXPECT_EQ(hub->nextId(), 0);
  EXPECT_FALSE(hub->started());
  EXPECT_FALSE(webHosts(*hub).hasMain());
  EXPECT_TRUE(webHosts(*hub).panels.empty());
  EXPECT_FALSE(hub->pendingAsk().has_value());
  EXPECT_FALSE(hub->canOpenMainWindow());
  EXPECT_EQ(fakes.webViews.created, 0);  // the main web host waits for its first use
}

TEST_F(HubTest, IdsStartAtOneNeverRepeatAndOldIdsKeepResolving) {
  auto hub = makeHub();
  EXPECT_EQ(hub->registerFile("/media/card/a.xrk"), 1);
  EXPECT_EQ(hub->registerFile("/media/card/b.mp4"), 2);
  // The same drive scanned again: the same files get new ids.
  EXPECT_EQ(hub->registerFile("/media/card/a.xrk"), 3);
  EXPECT_EQ(hub->registerFile("/media/card/b.mp4"), 4);
  EXPECT_EQ(hub->fileURL(1), "/media/card/a.xrk");
  EXPECT_EQ(hub->fileURL(2), "/media/card/b.mp4");
  EXPECT_EQ(hub->fileURL(3), "/media/card/a.xrk");
  // nextId is the last id given out, not the one to come: it is 0 on a new hub and 4 after four
  // files, and the next file would get 5.
  EXPECT_EQ(hub->nextId(), 4);
}

TEST_F(HubTest, UnknownIdsFailWithTheTextThePageShows) {
  auto hub = makeHub();
  hub->registerFile("/media/card/a.xrk");
  // Only id 1 is registered, so 0 and 2 test both neighbours, and -1 and the smallest 64-bit value
  // test negative ids.
  for (const std::int64_t id :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2}, std::numeric_limits<std::int64_t>::min()}) {
    // The exception is caught by hand because the wording matters: both the message field and
    // what() must carry the same sentence.
    try {
      hub->fileURL(id);
      ADD_FAILURE() << "id " << id << " resolved";
    } catch (const BridgeError& e) {
      EXPECT_EQ(e.message, "Unknown file. Plug the drive in again.");
      EXPECT_STREQ(e.what(), "Unknown file. Plug the drive in again.");
    }
  }
}

TEST_F(HubTest, StartRunsTheHooksInOrderOnceAndSubscribesOnce) {
  auto hub = makeHub();
  std::vector<std::string> order;
  hub->startHooks().restoreKept = [&](MacHub&) { order.push_back("restore"); };
  hub->startHooks().connectKeptCallbacks = [&](MacHub&) {
    order.push_back("connect");
    EXPECT_TRUE(fakes.volumes.subscribers.empty());  // mounts are routed only after the kept steps
  };
  hub->startHooks().startUploadLoop = [&](MacHub&) { order.push_back("upload"); };
  hub->start();
  // The second call has to be a no-op. If it were not, the hooks would appear twice in the order
  // and the monitor would have two subscribers, so each mount would be handled twice.
  hub->start();
  EXPECT_TRUE(hub->started());
  EXPECT_EQ(order, (std::vector<std::string>{"restore", "connect", "upload"}));
  EXPECT_EQ(fakes.volumes.subscribers.size(), 1u);
}

TEST_F(HubTest, StartWithoutHooksOrVolumeMonitorDoesNothingElse) {
  // A default Platform has no services set, so the hub must cope without a volume monitor, a login
  // item or hooks.
  Platform bare;
  MacHub hub(bare, SettingsStore(folder / "settings.json"));
  EXPECT_NO_THROW(hub.start());
  EXPECT_TRUE(hub.started());
  EXPECT_FALSE(hub.openAtLogin().get());
}

TEST_F(HubTest, EachMountReachesTheCardWatchInItsOwnLoopTurn) {
  auto hub = makeHub();
  std::vector<std::string> mounted;
  hub->setVolumeMountedHandler([&](MacHub& h, const std::string& root) {
    EXPECT_EQ(&h, hub.get());
    mounted.push_back(root);
    // The first mount fails on purpose. The exception must neither leave the loop nor keep the
    // second mount from being handled.
    if (root == "/media/bad") throw std::runtime_error("card pulled out mid-scan");
  });
  hub->start();
  fakes.volumes.mount("/media/bad");
  fakes.volumes.mount("/media/card");
  // A mount only queues its work; the handler does not run inside the monitor's own call.
  EXPECT_TRUE(mounted.empty());
  EXPECT_NO_THROW(loop.runUntilIdle());
  EXPECT_EQ(mounted, (std::vector<std::string>{"/media/bad", "/media/card"}));
}

TEST_F(HubTest, AMountWithNoCardWatchOrAfterTheHubIsGoneDoesNothing) {
  auto hub = makeHub();
  hub->start();
  ASSERT_EQ(fakes.volumes.subscribers.size(), 1u);
  // No card watch: the mount's turn runs and leaves the hub, the loop and the platform as they were.
  loop.holdBackground(true);
  fakes.volumes.mount("/media/card");
  EXPECT_NO_THROW(loop.runUntilIdle());
  EXPECT_TRUE(hub->pending().get().empty());
  EXPECT_THROW(hub->fileURL(1), BridgeError);
  EXPECT_EQ(hub->nextId(), 0);
  // Background work has been held since before the mount, so a scan that was started would still
  // sit in one of these queues and be counted, not run unnoticed.
  for (const auto kind : {Work::General, Work::PageRead, Work::VideoCopy, Work::UploadRead})
    EXPECT_EQ(loop.queuedBackground(kind), 0u) << "a scan was started";
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_TRUE(fakes.volumeIdentity.asked.empty());
  EXPECT_TRUE(fakes.notifier.posted.empty());
  EXPECT_EQ(fakes.webViews.created, 0) << "a page was made to hear of the mount";

  // The hub gone: a mount whose turn was already queued and one that comes later both find the
  // monitor still subscribed, and neither reaches the card watch the hub held.
  int watched = 0;
  hub->setVolumeMountedHandler([&](MacHub&, const std::string&) { ++watched; });
  fakes.volumes.mount("/media/card");
  // The hub goes away between the mount and its turn on the loop, so the queued work runs with no
  // hub left. If it still reached the handler, watched would become 1.
  hub.reset();
  EXPECT_NO_THROW(loop.runUntilIdle());
  fakes.volumes.mount("/media/card");
  EXPECT_NO_THROW(loop.runUntilIdle());
  EXPECT_EQ(watched, 0);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_EQ(fakes.webViews.created, 0);
}

TEST_F(HubTest, ShowMainBringsTheFirstVisibleMainWindowForward) {
  auto hub = makeHub();
  int opened = 0;
  hub->setOpenMainWindow([&] { ++opened; });
  // The panel and the hidden window are added before the right one, so choosing the first window
  // in the list, or the first with the right title, would fail the test.
  auto panel = fakes.shell.addWindow("Lapwarden panel");
  auto hidden = fakes.shell.addWindow("Lapwarden", false);
  auto first = fakes.shell.addWindow("Lapwarden");
  auto second = fakes.shell.addWindow("Lapwarden");
  hub->showMain();
  EXPECT_EQ(fakes.shell.activations, 1);
  EXPECT_EQ(first->frontCalls, 1);
  EXPECT_EQ(second->frontCalls + hidden->frontCalls + panel->frontCalls, 0);
  EXPECT_EQ(opened, 0);
}

TEST_F(HubTest, ShowMainOpensTheMainWindowWhenNoneIsVisible) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> windows;
  };
  // The title has to match exactly: different case, a trailing space or added text each make it
  // another window, even when that window is visible.
  const std::vector<Case> cases = {
      {"no windows", {}},
      {"hidden or minimised", {{"Lapwarden", false}}},
      {"title differs", {{"lapwarden", true}, {"Lapwarden ", true}, {"Lapwarden \u00B7 Sessions", true}}},
  };
  for (const auto& c : cases) {
    // Each case gets its own platform, so the activation count starts from 0 and no windows are
    // left over from the case before.
    FakePlatform local;
    for (const auto& [title, visible] : c.windows) local.shell.addWindow(title, visible);
    MacHub hub(local.platform(), SettingsStore(folder / "settings.json"));
    int opened = 0;
    hub.setOpenMainWindow([&] { ++opened; });
    hub.showMain();
    EXPECT_EQ(local.shell.activations, 1) << c.name;
    EXPECT_EQ(opened, 1) << c.name;
    for (const auto& window : local.shell.windowList) EXPECT_EQ(window->frontCalls, 0) << c.name;
  }
}

TEST_F(HubTest, ShowMainWithNoShellAndNoOpenerDoesNothing) {
  Platform bare;
  MacHub hub(bare, SettingsStore(folder / "settings.json"));
  EXPECT_NO_THROW(hub.showMain());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(HubTest, ShowMainWithNothingPendingStartsNoTimer) {
  auto hub = makeHub();
  fakes.shell.addWindow("Lapwarden");
  // The first call finds a visible window and the second, with the list cleared, goes through the
  // opener. Neither path may start a delivery timer when no scan is waiting.
  hub->showMain();
  hub->setOpenMainWindow([] {});
  fakes.shell.windowList.clear();
  hub->showMain();
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(HubTest, PendingScansReachThePageOneSecondLaterInOrder) {
  auto hub = makeHub();
  fakes.shell.addWindow("Lapwarden");
  const auto first = scanOf("/media/CARD1", 1);
  const auto second = scanOf("/media/CARD2", 2);
  hub->addPending(first);
  hub->addPending(second);
  int pendingChanges = 0;
  // Observing starts after both scans were added, so only the delivery is counted. Both scans must
  // leave the list in a single change, which makes the count 1 and not 2.
  hub->pending().observe([&](const auto&) { ++pendingChanges; });

  hub->showMain();
  // Stopping at 999 ms and then adding 1 ms pins the delay to exactly one second.
  loop.advance(999ms);
  EXPECT_EQ(hub->pending().get().size(), 2u);
  EXPECT_FALSE(webHosts(*hub).hasMain());  // no event went out yet, so not even the main host exists

  loop.advance(1ms);
  ASSERT_TRUE(webHosts(*hub).hasMain());
  ASSERT_EQ(fakes.webViews.views.size(), 1u);
  EXPECT_EQ(scriptsOf(fakes.webViews.views[0]),
            (std::vector<std::string>{emitScript("drive-found", scanPayload(first)),
                                      emitScript("drive-found", scanPayload(second))}));
  EXPECT_TRUE(hub->pending().get().empty());
  EXPECT_EQ(pendingChanges, 1);
}

TEST_F(HubTest, AScanWithNamesThatAreNotUtf8ReachesThePageAndKeepsItsRealPath) {
  auto hub = makeHub();
  // Latin-1 "Caf\xe9" and "\xc9t\xe9": bytes a card copied from an old archive carries.
  DriveScan scan = scanOf("/media/Caf\xe9", 7);
  scan.files[0].folder = "\xc9t\xe9";
  scan.files[0].name = "tour\xe9.xrk";
  // Ids are handed out in order, so six other files take 1 to 6 and the real file gets 7, the id
  // the scan already carries.
  for (int i = 1; i < 7; ++i) hub->registerFile("/media/other/" + std::to_string(i));
  ASSERT_EQ(hub->registerFile("/media/Caf\xe9/\xc9t\xe9/tour\xe9.xrk"), 7);
  hub->addPending(scan);

  hub->flushPending();
  ASSERT_EQ(fakes.webViews.views.size(), 1u);
  const auto scripts = scriptsOf(fakes.webViews.views[0]);
  ASSERT_EQ(scripts.size(), 1u);
  // The script is a function call around one JSON object. Cutting off this prefix and the closing
  // bracket, which is the 1 taken from the length, leaves text that can be parsed.
  const std::string prefix = "(o => window.__LW_EMIT && window.__LW_EMIT(o.n, o.p))(";
  const auto envelope =
      nlohmann::json::parse(scripts[0].substr(prefix.size(), scripts[0].size() - prefix.size() - 1));
  EXPECT_EQ(envelope["p"]["root"], "/media/Caf\uFFFD");
  EXPECT_EQ(envelope["p"]["label"], "Caf\uFFFD");
  // Each byte that is not valid UTF-8 becomes one U+FFFD and its valid neighbours stay: the bytes
  // C9 't' E9 turn into a replacement, "t" and another replacement.
  EXPECT_EQ(envelope["p"]["files"][0]["folder"], "\uFFFDt\uFFFD");
  EXPECT_EQ(envelope["p"]["files"][0]["name"], "tour\uFFFD.xrk");
  EXPECT_EQ(envelope["p"]["files"][0]["id"], 7);
  EXPECT_TRUE(hub->pending().get().empty());
  // The registry keeps the bytes, so the page's id still opens the real file.
  EXPECT_EQ(hub->fileURL(7), "/media/Caf\xe9/\xc9t\xe9/tour\xe9.xrk");
}

TEST_F(HubTest, AScanThatReachedNoPageStaysPending) {
  Platform bare;
  MacHub hub(bare, SettingsStore(folder / "settings.json"));
  hub.addPending(scanOf("/media/CARD", 1));
  // There is no web view to receive the event, so the scan has to stay in the list for a later
  // flush and must not be dropped.
  hub.flushPending();
  EXPECT_EQ(hub.pending().get().size(), 1u);
}

TEST_F(HubTest, TwoQuickDeliveriesSendEachScanOnce) {
  auto hub = makeHub();
  hub->addPending(scanOf("/media/CARD", 1));
  hub->deliverPendingSoon();
  hub->deliverPendingSoon();
  // Two seconds is past the one-second delay of both calls. The first flush empties the list, so
  // the second call has nothing left to send.
  loop.advance(2s);
  ASSERT_EQ(fakes.webViews.views.size(), 1u);
  EXPECT_EQ(fakes.webViews.views[0]->scripts.size(), 1u);
}

TEST_F(HubTest, ADelayedFlushAfterTheHubIsGoneDoesNothing) {
  auto hub = makeHub();
  hub->addPending(scanOf("/media/CARD", 1));
  hub->deliverPendingSoon();
  // The hub is destroyed while the delay is still running, so the flush comes due with no hub to
  // work on and must not create a web view.
  hub.reset();
  EXPECT_NO_THROW(loop.advance(2s));
  EXPECT_EQ(fakes.webViews.created, 0);
}

TEST_F(HubTest, EmitBeforeTheMainWindowCreatesTheMainHostOnTheRootPage) {
  auto hub = makeHub();
  hub->emit("import-pick");
  ASSERT_TRUE(webHosts(*hub).hasMain());
  ASSERT_EQ(fakes.webViews.views.size(), 1u);
  const auto* view = fakes.webViews.views[0];
  ASSERT_EQ(view->loads.size(), 1u);
  EXPECT_EQ(view->loads[0].base, serviceAddress().baseURL());
  EXPECT_EQ(view->loads[0].reference, "/");
  // An event emitted without a payload is sent with null as its payload.
  EXPECT_EQ(view->scripts, std::vector<std::string>{emitScript("import-pick", nullptr)});
  // Asking for the main host twice has to give the same object; a second host would load the page
  // again and raise the created count.
  EXPECT_EQ(&webHosts(*hub).main(), &webHosts(*hub).main());
  EXPECT_EQ(fakes.webViews.created, 1);
}

TEST_F(HubTest, EmitReachesTheMainHostAndEveryPanel) {
  auto hub = makeHub();
  webHosts(*hub).main();
  webHosts(*hub).panels["a"] = WebHosts::Panel(nullptr, std::make_unique<WebHost>(*hub, "/live"));
  webHosts(*hub).panels["b"] = WebHosts::Panel(nullptr, std::make_unique<WebHost>(*hub, "/pitwall"));
  const nlohmann::json payload = {{"vid", "v1"}, {"done", 5}, {"size", 10}};
  hub->emit("keep-progress", payload);
  // The main host and the two panels own one view each, and each view must receive the event
  // exactly once.
  ASSERT_EQ(fakes.webViews.views.size(), 3u);
  for (auto* view : fakes.webViews.views)
    EXPECT_EQ(view->scripts, std::vector<std::string>{emitScript("keep-progress", payload)});
}

TEST_F(HubTest, AnEventWrittenAsTextArrivesAsThatPayload) {
  auto hub = makeHub();
  // The payloads hold what could break a script or a string inside it: both kinds of quotes,
  // backslashes, a closing script tag, the line separators U+2028 and U+2029, and a character
  // outside ASCII.
  const std::vector<std::string> payloads = {
      R"({"items":[{"name":"it's \\ a \"clip\"","vid":"a"}],"note":"Checking the connection…"})",
      R"({"line":"a\u2028b\u2029c</script>","quote":"'\\'"})",
      "null",
  };
  for (const auto& payload : payloads) {
    // The outer function prepares the job and the inner one writes the text later, off the main
    // loop. The inner one holds its own copy of the payload, so it does not depend on the loop
    // variable.
    hub->emitLatestText("kept-changed", [&payload] { return Pages::TextJob([payload] { return payload; }); });
    loop.runUntilIdle();  // written off the main loop
    const auto& scripts = fakes.webViews.views.at(0)->scripts;
    ASSERT_FALSE(scripts.empty());
    const auto envelope = testing::eventEnvelope(scripts.back());
    ASSERT_TRUE(envelope) << scripts.back();
    EXPECT_EQ((*envelope)["n"], "kept-changed");
    // The comparison is between parsed values, because the text may be escaped differently on its
    // way into the script.
    EXPECT_EQ((*envelope)["p"], nlohmann::json::parse(payload)) << scripts.back();
  }
}

TEST_F(HubTest, AnEventWhoseTextCannotBeWrittenIsSkippedAndTheNextGoes) {
  auto hub = makeHub();
  webHosts(*hub).main();
  // This refers to the view's own list, so its size follows events that arrive later.
  const auto& scripts = fakes.webViews.views.at(0)->scripts;
  const auto before = scripts.size();
  int prepared = 0;
  hub->emitLatestText("kept-changed", [&prepared] {
    ++prepared;
    // The failure happens inside the job, not while it is being prepared, so it has to be absorbed
    // when the background result comes back.
    return Pages::TextJob([]() -> std::string { throw std::runtime_error("out of memory"); });
  });
  loop.runUntilIdle();
  EXPECT_EQ(scripts.size(), before);
  hub->emitLatestText("kept-changed", [&prepared] {
    ++prepared;
    return Pages::TextJob([] { return std::string(R"({"n":1})"); });
  });
  loop.runUntilIdle();
  ASSERT_EQ(scripts.size(), before + 1) << "the failed one holds nothing up";
  EXPECT_EQ((*testing::eventEnvelope(scripts.back()))["p"], (Json{{"n", 1}}));
  // Each of the two events was prepared exactly once, so the failed one was not tried again.
  EXPECT_EQ(prepared, 2);
}

TEST_F(HubTest, EmitWithoutWebViewsReachesNothing) {
  Platform bare;
  MacHub hub(bare, SettingsStore(folder / "settings.json"));
  webHosts(hub);
  EXPECT_NO_THROW(hub.emit("kept-changed", nlohmann::json::object()));
  // Without web views no main host can be made, and the attempt must not leave an empty one
  // behind.
  EXPECT_FALSE(webHosts(hub).hasMain());
}

TEST_F(HubTest, OpenAtLoginReportsWhatTheSystemSaysAfterTheAttempt) {
  struct Case {
    std::string name;
    bool before;
    bool on;
    bool requiresApproval;
    std::optional<std::string> failure;
    bool after;
  };
  // The last column follows the system's answer, not the request. In "needs approval" the change
  // is accepted but the item stays off, so asking for true gives false; in "off fails" the item
  // was on and remains on.
  const std::vector<Case> cases = {
      {"turned on", false, true, false, std::nullopt, true},
      {"turned off", true, false, false, std::nullopt, false},
      {"needs approval", false, true, true, std::nullopt, false},
      {"on fails", false, true, false, "Operation not permitted", false},
      {"off fails", true, false, false, "Operation not permitted", true},
  };
  for (const auto& c : cases) {
    FakePlatform local;
    local.loginItem.state = c.before;
    local.loginItem.requiresApproval = c.requiresApproval;
    local.loginItem.failure = c.failure;
    MacHub hub(local.platform(), SettingsStore(folder / "settings.json"));
    std::vector<bool> seen;
    hub.openAtLogin().observe([&](bool value) { seen.push_back(value); });
    EXPECT_NO_THROW(hub.setOpenAtLogin(c.on)) << c.name;
    EXPECT_EQ(local.loginItem.calls, std::vector<bool>{c.on}) << c.name;
    EXPECT_EQ(hub.openAtLogin().get(), c.after) << c.name;
    // Observers are told once even when the value ends where it began: in "on fails" it goes from
    // false to false and seen still holds one false. A switch that was already flipped on the page
    // can thus be set back.
    EXPECT_EQ(seen, std::vector<bool>{c.after}) << c.name;
    EXPECT_EQ(local.loginItem.reads, 2) << c.name;  // once at creation, once fresh after the change
  }
}

}  // namespace
}  // namespace lw
