/*
 * Follows a session list from the page's JSON to what a user sees and picks: the text is decoded,
 * grouped by car and turned into sidebar rows, and the tag of a picked row becomes a route or an
 * event in the page. Tray menu items and the line about waiting or running uploads are checked
 * against the same hub state. Pure functions are called with plain values. The other tests build a
 * MacHub on a fake platform and a temporary folder, and a ManualLoop declared first, so the loop
 * outlives the hub. Web answers have to be queued before the refresh that uses them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_window_model.h"
#include "app/menu_model.h"
#include "app/sidebar_data.h"
#include "app/status_line.h"
#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "support/manual_loop.h"
#include "support/service_address.h"

namespace lw {
namespace {

using testing::FakePlatform;
using testing::FakeWebView;
using testing::TempFolder;
using Session = SidebarData::Session;
using Json = nlohmann::json;

// Fills in what the grouping tests do not look at: a track, no start date and no best lap. Only
// the id and the car decide the outcome there.
Session session(std::string id, std::optional<std::string> car, std::string track = "Spa") {
  return Session{std::move(id), std::move(track), std::move(car), std::nullopt, std::nullopt};
}

// Keeps the order of the sessions, so comparing the result checks both which sessions are in the
// group and how they are sorted.
std::vector<std::string> idsOf(const SidebarData::Group& group) {
  std::vector<std::string> ids;
  for (const auto& s : group.sessions) ids.push_back(s.id);
  return ids;
}

// An answer of kind Text is the one kind a refresh tries to decode; the Absent and Other kinds
// leave the groups alone.
ScriptResult text(std::string body) { return {ScriptResult::Kind::Text, std::move(body)}; }

// ---- lap times and rows

TEST(FormatLapTimeTest, MinutesThenZeroPaddedSecondsWithThreeDecimals) {
  // Whole minutes are split off towards zero and the rest is printed as seconds: 83.456 is 1
  // minute and 23.456. For negative times both parts keep their sign, so -83.456 gives -1 and
  // -23.456, while -7.5 has zero minutes and shows the sign on the seconds alone. Minutes are not
  // turned into hours, so 3600 is 60:00.000.
  const std::vector<std::pair<double, std::string>> cases = {
      {83.456, "1:23.456"}, {7.5, "0:07.500"},       {125, "2:05.000"}, {3600, "60:00.000"},
      {0, "0:00.000"},      {59.9994, "0:59.999"},   {60, "1:00.000"},  {6000.25, "100:00.250"},
      {-7.5, "0:-7.500"},   {-83.456, "-1:-23.456"},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(formatLapTime(seconds), expected) << seconds;
  // Minutes beyond a signed 64-bit count: no time rather than a wrapped one.
  EXPECT_EQ(formatLapTime(1e300), "");
  EXPECT_EQ(formatLapTime(-1e300), "");
}

TEST(SessionRowTest, TwoLinesWithTheDateAndBestLapSeparatedByAMiddleDot) {
  struct Case {
    std::optional<std::string> startedAt;
    std::optional<double> best;
    std::string detail;
  };
  // The detail is the first ten characters of the start time, then the separator and the lap time
  // when there is a best lap. The separator belongs to the lap: without a date the line still
  // begins with a space and the dot, and without a lap there is no dot at all. A start time
  // shorter than ten characters is shown whole.
  const std::vector<Case> cases = {
      {"2024-06-01T10:00:00Z", std::nullopt, "2024-06-01"},
      {std::nullopt, 90, " \u00B7 1:30.000"},
      {"2024-06-01T10:00:00Z", 83.456, "2024-06-01 \u00B7 1:23.456"},
      {std::nullopt, std::nullopt, ""},
      {"2024", std::nullopt, "2024"},
      // Ten user-perceived characters, not bytes: a decomposed é counts once.
      {"e\u0301cran-2024-xx", std::nullopt, "e\u0301cran-2024"},
  };
  for (const auto& c : cases) {
    Session s{"abc", "Spa-Francorchamps", "GT3", c.startedAt, c.best};
    const auto row = sessionRow(s);
    EXPECT_EQ(row.title, "Spa-Francorchamps");
    EXPECT_EQ(row.detail, c.detail) << c.startedAt.value_or("(none)");
    // The tag carries the session id behind "s:", which is the form routeSelection takes apart
    // again to open the session.
    EXPECT_EQ(row.tag, "s:abc");
  }
}

// ---- grouping

TEST(GroupSessionsTest, ByCarInOrderOfFirstAppearanceWithAtMostSixEach) {
  // Session 4 has no car and goes to the group titled "Sessions". That group takes its place by
  // first appearance like the others, so it comes third here, after A and B.
  auto groups = groupSessions({session("1", "A"), session("2", "B"), session("3", "A"),
                               session("4", std::nullopt), session("5", "B")});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].title, "A");
  EXPECT_EQ(idsOf(groups[0]), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(groups[1].title, "B");
  EXPECT_EQ(idsOf(groups[1]), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(groups[2].title, "Sessions");
  EXPECT_EQ(idsOf(groups[2]), (std::vector<std::string>{"4"}));

  // Eight sessions of one car keep the first six in input order; 7 and 8 are dropped rather than
  // moved to a second group.
  std::vector<Session> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(session(std::to_string(i), "GT3"));
  groups = groupSessions(eight);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(idsOf(groups[0]), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

  // A car named "Sessions" joins the sessions without a car; an empty car name is a group of its own.
  groups = groupSessions({session("1", "Sessions"), session("2", ""), session("3", std::nullopt)});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "Sessions");
  EXPECT_EQ(idsOf(groups[0]), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(groups[1].title, "");

  EXPECT_TRUE(groupSessions({}).empty());
}

// ---- decoding

TEST(DecodeSessionsTest, StrictTypesExactKeysAndExtraKeysIgnored) {
  // The first element has a null car and the second lacks started_at: null and missing both become
  // an empty optional. A whole number such as 83 is accepted for best_time and read as 83.0. The
  // key "Car" is not "car", so its number is ignored as an extra key instead of spoiling the
  // element by its type.
  auto decoded = decodeSessions(
      R"([{"id": "a", "track": "Spa", "car": null, "started_at": "2024-06-01T10:00:00Z", "best_time": 83},
          {"id": "b", "track": "Monza", "car": "GT3", "best_time": 83.456, "laps": 12, "Car": 5}])");
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0], (Session{"a", "Spa", std::nullopt, "2024-06-01T10:00:00Z", 83.0}));
  EXPECT_EQ((*decoded)[1], (Session{"b", "Monza", "GT3", std::nullopt, 83.456}));
  // An empty list decodes to a value holding no sessions, which is not the same as no value. The
  // refresh depends on the difference: the first clears the groups, the second keeps them.
  EXPECT_EQ(decodeSessions("[]"), std::vector<Session>{});

  // Each of these must give no value at all, never a partial list. Required are a string id and a
  // string track; the optional fields may be absent but not of another type, and the outermost
  // value must be an array of objects.
  const std::vector<std::string> undecodable = {
      R"([{"id": 7, "track": "Spa"}])",                             // numeric id
      R"([{"id": "a", "track": "Spa"}, {"id": 7, "track": "x"}])",  // one bad element spoils all
      R"([{"track": "Spa"}])",
      R"([{"id": "a"}])",
      R"([{"id": "a", "track": null}])",
      R"([{"id": "a", "track": "Spa", "car": 3}])",
      R"([{"id": "a", "track": "Spa", "started_at": false}])",
      R"([{"id": "a", "track": "Spa", "best_time": "83.4"}])",
      R"([{"id": "a", "track": "Spa", "best_time": [83]}])",
      R"({"id": "a", "track": "Spa"})",
      R"("sessions")",
      "null",
      "[1, 2]",
      "[[]]",
      "<html>Not found</html>",
      "",
      R"([{"id": "a", "track": "Spa"})",
      "[{\"id\": \"\xff\", \"track\": \"Spa\"}]",  // not UTF-8
  };
  for (const auto& body : undecodable) EXPECT_FALSE(decodeSessions(body)) << body;
}

TEST(DecodeSessionsTest, LargeAnswersDecodeOrAreRefusedAsAWhole) {
  Json many = Json::array();
  // The remainder of i by 50 spreads 10000 sessions over 50 car names, 200 for each, so every
  // group is over the limit and ends up exactly at kSessionsPerGroup.
  for (int i = 0; i < 10000; ++i)
    many.push_back({{"id", std::to_string(i)}, {"track", "T"}, {"car", "car " + std::to_string(i % 50)}});
  auto decoded = decodeSessions(many.dump());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 10000u);
  auto groups = groupSessions(*decoded);
  ASSERT_EQ(groups.size(), 50u);
  for (const auto& g : groups) EXPECT_EQ(g.sessions.size(), kSessionsPerGroup);

  EXPECT_FALSE(decodeSessions(std::string(kSessionsAnswerLimit + 1, ' ')));
  // Deep nesting is a decoding failure, not a crash.
  EXPECT_FALSE(decodeSessions(std::string(100000, '[') + std::string(100000, ']')));
}

// ---- refresh through the page

class SidebarRefreshTest : public ::testing::Test {
 protected:
  // The hub hands out its web view by the general interface, and the tests need the fake's queues
  // and logs. A wrong type throws because the fatal gtest assertions work only in functions that
  // return void.
  FakeWebView& web() {
    auto* view = dynamic_cast<FakeWebView*>(&webHosts(hub).main().web());
    if (!view) throw std::logic_error("not a fake view");
    return *view;
  }
  // Spawning starts the refresh and running the loop until idle carries it to its end, so the
  // groups can be checked as soon as this returns.
  void refresh() {
    spawn(data.refresh(web()));
    loop.runUntilIdle();
  }

  // Members are destroyed in reverse order: the data and the hub go first, then the platform, the
  // folder and the loop they were working with. Keep the loop at the top.
  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json"),
             KeptPaths{folder / "videos", folder / "kept.json"}};
  SidebarData data;
};

TEST_F(SidebarRefreshTest, AsksThePageAndKeepsTheGroupsOnEveryKindOfFailure) {
  // Counts notices to observers. Comparing the groups alone could not tell groups left untouched
  // from groups replaced by equal ones.
  int replaced = 0;
  data.groups.observe([&](const auto&) { ++replaced; });

  web().scriptAnswers.push_back(text(R"([{"id": "1", "track": "Spa", "car": "A"}])"));
  refresh();
  ASSERT_EQ(web().asyncScripts.size(), 1u);
  // The script is compared word for word. It returns null for a non-OK status, so the body of an
  // error answer never reaches the decoder, and same-origin credentials let the request carry the
  // page's own session.
  EXPECT_EQ(web().asyncScripts[0],
            "const r = await fetch('/api/sessions', {credentials: 'same-origin'}); "
            "return r.ok ? await r.text() : null;");
  ASSERT_EQ(data.groups.get().size(), 1u);
  EXPECT_EQ(replaced, 1);
  // A copy to compare with after the failures below, since the groups themselves are read again
  // then.
  const auto kept = data.groups.get();

  // Null (a non-OK status), another value, a failed call, no page at all, and undecodable text.
  web().scriptAnswers.push_back(ScriptResult{ScriptResult::Kind::Absent, ""});
  web().scriptAnswers.push_back(ScriptResult{ScriptResult::Kind::Other, ""});
  web().scriptAnswers.push_back(std::make_exception_ptr(std::runtime_error("TypeError: Load failed")));
  web().scriptAnswers.push_back(text(R"([{"id": 1, "track": "Spa"}])"));
  web().scriptAnswers.push_back(text("{}"));
  for (int i = 0; i < 6; ++i) refresh();  // the sixth finds nothing queued: the call fails
  EXPECT_EQ(data.groups.get(), kept);
  EXPECT_EQ(replaced, 1);

  // An empty list is a success: no groups.
  web().scriptAnswers.push_back(text("[]"));
  refresh();
  EXPECT_TRUE(data.groups.get().empty());
  EXPECT_EQ(replaced, 2);
}

// ---- sidebar rows and routes

TEST(SidebarRowsTest, FixedRowsGroupSectionsThenThisMac) {
  std::vector<SidebarData::Group> groups = {
      {"GT3", {Session{"a", "Spa", "GT3", "2024-06-01T10:00:00Z", 83.456}}},
      {"Sessions", {Session{"b", "Monza", std::nullopt, std::nullopt, std::nullopt}}},
  };
  const auto rows = sidebarRows(groups, "Videos waiting to upload: 1 \u00B7 2.5 GB");
  // The fields are section, title, detail, symbol name and tag. Group rows have no symbol, and the
  // group's title is repeated as the section of each of its rows, which is how rows of one group
  // stay together in a flat list.
  const std::vector<SidebarRow> expected = {
      {"", "Garage", "", "car.fill", "home"},
      {"", "All sessions", "", "list.bullet", "sessions"},
      {"", "Tracks", "", "flag.checkered", "tracks"},
      {"Live", "Pit wall", "", "rectangle.split.2x2", "wall"},
      {"Live", "Live streams", "", "dot.radiowaves.left.and.right", "live"},
      {"GT3", "Spa", "2024-06-01 \u00B7 1:23.456", "", "s:a"},
      {"Sessions", "Monza", "", "", "s:b"},
      {"This Computer", "Videos waiting to upload: 1 \u00B7 2.5 GB", "", "film.stack", "uploads"},
      {"This Computer", "Settings", "", "gearshape", "settings"},
  };
  EXPECT_EQ(rows, expected);
  // Without groups the seven fixed rows remain, five before the place of the groups and two after.
  // The uploads row is then at index 5, which the status line tests below use.
  EXPECT_EQ(sidebarRows({}, "No videos waiting to upload").size(), 7u);
}

TEST(SidebarRowsTest, HugeAnswersAreDrawnCutDownButRouteUnchanged) {
  // The same 100 KiB text serves as id, track, car and start time, so one row shows how each field
  // is treated.
  const std::string huge(100 * 1024, 'x');
  std::vector<SidebarData::Group> groups;
  for (int i = 0; i < 150; ++i)
    groups.push_back({huge + std::to_string(i), {Session{huge, huge, huge, huge, 1}}});
  const auto rows = sidebarRows(groups, "No videos waiting to upload");
  // Every group has one session and so one row: five fixed rows, as many of the 150 groups as
  // kSidebarGroupLimit allows, and the two rows at the end.
  ASSERT_EQ(rows.size(), 5 + kSidebarGroupLimit + 2);
  const auto& first = rows[5];
  // Text that is too long is cut to kSidebarTextLimit characters and the ellipsis is added on top
  // of them.
  EXPECT_EQ(first.title, std::string(kSidebarTextLimit, 'x') + "\u2026");
  EXPECT_EQ(first.section, std::string(kSidebarTextLimit, 'x') + "\u2026");
  EXPECT_EQ(first.detail, "xxxxxxxxxx \u00B7 0:01.000");
  // The tag must stay whole, as it is what names the session when the row is picked; a shortened
  // one would lead to another address.
  EXPECT_EQ(first.tag, "s:" + huge);
}

class RouteTest : public ::testing::Test {
 protected:
  // Emptying both logs after the load leaves only what the selections of the test itself cause. A
  // fatal assertion is possible here because SetUp returns void, and it keeps a null view from
  // being used.
  void SetUp() override {
    auto* view = dynamic_cast<FakeWebView*>(&webHosts(hub).main().web());
    ASSERT_TRUE(view);
    web = view;
    web->finishLoad(serviceAddress().host);  // idle on the service: routes change without a load
    web->scripts.clear();
    web->loads.clear();
  }
  // The route pushed by the last navigation, or "" when none.
  std::string lastRoute() {
    // Goes from the newest script to the oldest and skips those that push no route, such as an
    // emitted event.
    for (auto it = web->scripts.rbegin(); it != web->scripts.rend(); ++it) {
      const auto at = it->find("history.pushState({}, '', [");
      if (at == std::string::npos) continue;
      // 27 is the length of the text searched for, so the start is just behind its opening
      // bracket. What lies between there and "][0]" is one JSON string; parsing it undoes the
      // escaping and gives the plain route.
      const auto start = at + 27;
      return Json::parse(it->substr(start, it->find("][0]") - start)).get<std::string>();
    }
    return "";
  }
  // Picking the uploads row does not change the route but sends an event to the page, so the name
  // of the event is looked for in the scripts.
  bool emittedOpenUploads() const {
    for (const auto& s : web->scripts)
      if (s.find("open-uploads") != std::string::npos) return true;
    return false;
  }

  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json"),
             KeptPaths{folder / "videos", folder / "kept.json"}};
  // Set in SetUp and not owned by the fixture.
  FakeWebView* web = nullptr;
};

TEST_F(RouteTest, EachTagRoutesAsTabled) {
  // Only the leading "s:" is taken off and the rest is put behind "/s/" as it stands. So "s:a:b/c"
  // becomes "/s/a:b/c", with the second colon and the slash kept, and an empty id still gives
  // "/s/".
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"home", "/"},          {"sessions", "/sessions"}, {"tracks", "/tracks"},
      {"wall", "/live/wall"}, {"live", "/live"},         {"settings", "/settings"},
      {"s:abc", "/s/abc"},    {"s:a:b/c", "/s/a:b/c"},   {"s:", "/s/"},
  };
  for (const auto& [tag, route] : routes) {
    // Without this, a tag that pushed nothing would be credited with the route of the one before
    // it.
    web->scripts.clear();
    routeSelection(hub, tag);
    EXPECT_EQ(lastRoute(), route) << tag;
    EXPECT_TRUE(web->loads.empty()) << tag;
  }
  // No selection and unknown tags must run no script at all. Tags are matched exactly and by case:
  // "Home" is not "home", "uploads2" is not "uploads", and "s" without its colon names no session.
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>{}, {"Home"}, {"s"}, {"S:abc"}, {""}, {"uploads2"}}) {
    web->scripts.clear();
    routeSelection(hub, tag);
    EXPECT_TRUE(web->scripts.empty()) << tag.value_or("(none)");
  }
  web->scripts.clear();
  routeSelection(hub, "uploads");
  EXPECT_EQ(lastRoute(), "");
  EXPECT_TRUE(emittedOpenUploads());
}

TEST_F(RouteTest, SelectionRoutesOnlyWhenItChanges) {
  SidebarSelection selection;
  EXPECT_EQ(selection.pick(), "home");
  selection.select(hub, "home");  // already selected at first appearance: nothing
  EXPECT_TRUE(web->scripts.empty());
  selection.select(hub, "tracks");
  EXPECT_EQ(lastRoute(), "/tracks");
  // Emptied so that the repeated pick of "tracks" can show that it adds nothing.
  web->scripts.clear();
  selection.select(hub, "tracks");
  EXPECT_TRUE(web->scripts.empty());
  selection.select(hub, "uploads");
  EXPECT_TRUE(emittedOpenUploads());
  selection.select(hub, std::nullopt);
  // The event sent by the first pick of "uploads" is still in the log and would satisfy the check
  // below by itself, so it is removed first.
  web->scripts.clear();
  selection.select(hub, "uploads");  // cleared in between: a change, so it emits again
  EXPECT_TRUE(emittedOpenUploads());
}

// ---- tray menu

TEST(MenuModelTest, NineItemsInOrderWithTheImportOnlyWhileScansArePending) {
  using Kind = MenuItem::Kind;
  std::vector<DriveScan> pending;
  const std::string status = "No videos waiting to upload";
  // The two flags are watching for cards and opening at login. The third, uploads on metered
  // connections, is left out here and comes out as off.
  auto items = menuBarContent(MenuState{pending, status, true, false});
  const std::vector<MenuItem> expected = {
      {Kind::Button, "Open Lapwarden", "show-main"},
      {Kind::Button, "Import from Drive or Folder\u2026", "import"},
      {Kind::Button, "No videos waiting to upload", "open-uploads"},
      {Kind::Separator, "", ""},
      {Kind::Check, "Watch for logger cards", "watch", true},
      {Kind::Check, "Open at login", "open-at-login", false},
      {Kind::Check, "Upload on metered connections", "upload-on-metered", false},
      {Kind::Separator, "", ""},
      {Kind::Button, "Quit Lapwarden", "quit"},
  };
  EXPECT_EQ(items, expected);

  DriveScan card{"/media/card", "NO NAME", {}};
  card.files.resize(12);
  DriveScan other{"/media/other", "OTHER", {}};
  pending = {card, other};
  // Two scans are pending but only one item is added, for the first of them. It goes on top and
  // moves the rest down by one, so the three check items are now at 5, 6 and 7.
  items = menuBarContent(MenuState{pending, status, false, true, true});
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0], (MenuItem{Kind::Button, "Import from NO NAME\u2026 (12 files)", "show-main"}));
  EXPECT_FALSE(items[5].checked);
  EXPECT_TRUE(items[6].checked);
  EXPECT_TRUE(items[7].checked);

  card.files.resize(1);
  // The label has one wording for the count, also for 1 and 0.
  EXPECT_EQ(pendingImportLabel(card), "Import from NO NAME\u2026 (1 files)");
  card.files.clear();
  EXPECT_EQ(pendingImportLabel(card), "Import from NO NAME\u2026 (0 files)");
}

TEST(MenuModelTest, ReadsTheHubsPublishedState) {
  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  // The state of "Open at login" comes from the platform's login item; the test stores no setting
  // for it, and item 6 below still has to be checked.
  fakes.loginItem.state = true;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json"),
             KeptPaths{folder / "videos", folder / "kept.json"}};
  hub.setWatch(false);
  // One pending scan puts its import item at the top, so the status line is at index 3 here
  // instead of 2.
  hub.addPending(DriveScan{"/media/x", "X", {}});
  auto items = menuBarContent(hub, "Videos waiting to upload: 2 \u00B7 0.1 GB");
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].label, "Import from X\u2026 (0 files)");
  EXPECT_EQ(items[3].label, "Videos waiting to upload: 2 \u00B7 0.1 GB");
  EXPECT_FALSE(items[5].checked);
  EXPECT_TRUE(items[6].checked);
  EXPECT_FALSE(items[7].checked);
  hub.kept().setUploadOnMetered(true);
  // The items are a picture of the moment they were made. A change in the hub shows only in a list
  // built afterwards.
  items = menuBarContent(hub, "");
  EXPECT_TRUE(items[7].checked);
}

TEST(StatusLineTest, ReadsTheKeptLibraryAndHearsOfItsChanges) {
  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json"),
             KeptPaths{folder / "videos", folder / "kept.json"}};
  auto status = keptStatusLine(hub);
  int changes = 0;
  status.observe([&] { ++changes; });
  EXPECT_EQ(status.read(), "No videos waiting to upload");
  EXPECT_EQ(menuBarContent(hub, status.read())[2].label, "No videos waiting to upload");

  // What counts is the part not yet sent: 3,000,000,000 less 500,000,000 bytes is 2.5 GB, with a
  // GB of 1,000,000,000 bytes.
  Item item;
  item.vid = "v1";
  item.size = 3000000000;
  item.sent = 500000000;
  hub.kept().items.push_back(item);
  // The item was put straight into the list, so observers have to be told separately.
  hub.kept().announce();
  // At least one notice is required; how many one change causes is left open.
  EXPECT_GE(changes, 1);
  EXPECT_EQ(status.read(), "Videos waiting to upload: 1 \u00B7 2.5 GB");
  EXPECT_EQ(sidebarRows({}, status.read())[5].title, "Videos waiting to upload: 1 \u00B7 2.5 GB");
}

TEST(StatusLineTest, TheRunningUploadSaysHowLongItHasLeftFromTheMeasuredSpeed) {
  struct Case {
    std::int64_t sent, size;
    std::optional<double> mbps;
    std::string line;
  };
  const std::string up = "Uploading lap7.mp4 \u00B7 ";
  // The time left is the remaining bytes times 8, divided by the speed in bits: 10,000,000 bytes
  // at 8 Mbit/s are 80,000,000 / 8,000,000 = 10 s. The percentage is rounded down, so one missing
  // byte still shows 99 %, and it stops at 100 when more was sent than the size says. A speed of
  // zero counts as no speed, as it could give no time.
  const Case cases[] = {
      // 10 MB at 8 Mbit/s
      {90'000'000, 100'000'000, 8.0, up + "90 % \u00B7 10 s left"},
      // 55 MB at 2.5 Mbit/s: 176 s, rounded up to whole minutes
      {45'000'000, 100'000'000, 2.5, up + "45 % \u00B7 3 min left"},
      // 3.6 GB at 4 and at 5 Mbit/s: 7200 s, 5760 s
      {400'000'000, 4'000'000'000, 4.0, up + "10 % \u00B7 2 h left"},
      {400'000'000, 4'000'000'000, 5.0, up + "10 % \u00B7 1 h 36 min left"},
      // one byte left: never "0 s"
      {99'999'999, 100'000'000, 80.0, up + "99 % \u00B7 1 s left"},
      {0, 100'000'000, 100.0, up + "0 % \u00B7 8 s left"},
      // no speed measured yet, or nothing left to send: no time
      {45'000'000, 100'000'000, std::nullopt, up + "45 %"},
      {0, 100'000'000, std::nullopt, up + "0 %"},
      {0, 100'000'000, 0.0, up + "0 %"},
      {100'000'000, 100'000'000, 50.0, up + "100 %"},
      {120'000'000, 100'000'000, 50.0, up + "100 %"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uploadingLine("lap7.mp4", c.sent, c.size, c.mbps), c.line) << c.sent << " of " << c.size;
}

TEST(StatusLineTest, MenusAndSidebarShowTheRunningUploadAndThePageItsSnapshotAsBefore) {
  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json"),
             KeptPaths{folder / "videos", folder / "kept.json"}};
  for (const char* vid : {"v1", "v2"}) {
    Item item;
    item.vid = vid;
    item.name = std::string(vid) + ".mp4";
    item.size = 100'000'000;
    item.sent = 45'000'000;
    hub.kept().items.push_back(item);
  }
  auto status = keptStatusLine(hub);
  // The status names v2, so the line takes name, size and progress from that item and not from the
  // first in the list. 55 MB left at 2.5 Mbit/s take 176 s, shown as 3 min.
  hub.kept().setStatus(Status{"v2", 2.5, ""});
  EXPECT_EQ(status.read(), "Uploading v2.mp4 \u00B7 45 % \u00B7 3 min left");
  EXPECT_EQ(menuBarContent(hub, status.read())[2].label, status.read());
  EXPECT_EQ(sidebarRows({}, status.read())[5].title, status.read());
  // The page reads the same status as always and words it itself.
  EXPECT_EQ(hub.kept().snapshot()["status"], (Json{{"active", "v2"}, {"mbps", 2.5}, {"note", ""}}));
  EXPECT_EQ(hub.kept().snapshotText().find("Uploading"), std::string::npos);

  // A retry's wait keeps the last speed, but nothing runs: the waiting line again.
  hub.kept().setStatus(Status{std::nullopt, 2.5, "Connection lost. Trying again in 2 min."});
  // Both videos count again, the one that was running included: 55 MB left of each make 110 MB,
  // which is 0.1 GB after rounding.
  EXPECT_EQ(status.read(), "Videos waiting to upload: 2 \u00B7 0.1 GB");
}

}  // namespace
}  // namespace lw
