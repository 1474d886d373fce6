// The main window's own parts of the core: its primary menu, its shortcut table, the once-only notice
// on closing it where no tray shows the app, and where its folder chooser opens.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/background_notice.h"
#include "app/main_window_model.h"
#include "app/menu_model.h"
#include "app/shortcuts.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "importer/chooser_start.h"
#include "support/manual_loop.h"

namespace lw {
namespace {

using testing::FakePlatform;
using testing::TempFolder;

TEST(WindowMenuTest, HoldsTheTraysItemsThatActInTheWindowThenItsOwnAndQuitLast) {
  using Kind = MenuItem::Kind;
  // Three files make this a scan with something to import, so leaving it out of the menu can't be
  // put down to an empty card.
  DriveScan card{"/media/card", "NO NAME", {}};
  card.files.resize(3);
  const std::vector<DriveScan> pending = {card};
  // Passed in ready-made and expected back unchanged as a button label; the menu doesn't build
  // this text itself.
  const std::string status = "Videos waiting to upload: 1 \u00B7 2.5 GB";
  // Order and separators are compared too. The check marks come from the three flags given to
  // MenuState below: false for watching, true for login and for metered connections.
  const std::vector<MenuItem> expected = {
      {Kind::Button, "Import from Drive or Folder\u2026", "import"},
      {Kind::Button, status, "open-uploads"},
      {Kind::Separator, "", ""},
      {Kind::Check, "Watch for logger cards", "watch", false},
      {Kind::Check, "Open at login", "open-at-login", true},
      {Kind::Check, "Upload on metered connections", "upload-on-metered", true},
      {Kind::Separator, "", ""},
      {Kind::Button, "Keyboard Shortcuts", "shortcuts"},
      {Kind::Button, "About Lapwarden", "about"},
      {Kind::Separator, "", ""},
      {Kind::Button, "Quit Lapwarden", "quit"},
  };
  // A pending scan changes nothing here: its item only brings the window forward.
  EXPECT_EQ(windowMenuContent(MenuState{pending, status, false, true, true}), expected);
  // The same list must come out with no scan pending.
  EXPECT_EQ(windowMenuContent(MenuState{{}, status, false, true, true}), expected);
}

// Covers the lookup by action name and the table as a whole, because a key bound to two actions
// would be ambiguous.
TEST(ShortcutsTest, KeepTheMacsKeysAddLinuxOnesAndNeverBindOneKeyTwice) {
  const struct {
    const char* action;
    std::vector<std::string> keys;
  } expected[] = {
      {"app.back", {"<Control>bracketleft", "<Alt>Left"}},
      {"app.reload", {"<Control>r", "F5"}},
      {"app.import", {"<Shift><Control>i"}},
      {"app.quit", {"<Control>q"}},
      {"app.shortcuts", {"<Control>question"}},
      {"app.close-window", {"<Control>w"}},
      {"win.primary-menu", {"F10"}},
  };
  for (const auto& [action, keys] : expected) {
    const Shortcut* shortcut = shortcutFor(action);
    // Fatal, because a null result is dereferenced on the next line.
    ASSERT_NE(shortcut, nullptr) << action;
    EXPECT_EQ(shortcut->keys, keys) << action;
  }
  // An action without a shortcut gives null, so callers have to check before using the result.
  EXPECT_EQ(shortcutFor("app.watch"), nullptr);
  // insert() reports false for a key already present. This walks the full table, so a shortcut
  // missing from the list above is still checked for clashes.
  std::set<std::string> seen;
  for (const auto& shortcut : windowShortcuts())
    for (const auto& key : shortcut.keys) EXPECT_TRUE(seen.insert(key).second) << key;
}

class KeepsRunningNoticeTest : public ::testing::Test {
 protected:
  // Each call opens the same settings.json with a new store, so a second hub on this fixture acts
  // as the next launch on the same profile. The fakes are shared, so posted notices add up across
  // hubs.
  std::unique_ptr<MacHub> makeHub() {
    return std::make_unique<MacHub>(fakes.platform(), SettingsStore(folder / "settings.json"),
                                    KeptPaths{folder / "videos", folder / "kept.json"});
  }
  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
};

TEST_F(KeepsRunningNoticeTest, ToldOnceAProfileAndNeverWhileATrayShowsTheApp) {
  auto hub = makeHub();
  // The flag says whether a tray shows the app. Closing with a tray must not use up the one
  // notice, hence the check that the key is still unset.
  mainWindowClosed(*hub, true);
  EXPECT_TRUE(fakes.notifier.posted.empty());
  EXPECT_FALSE(hub->settings().get(kKeepsRunningNoticeKey));

  mainWindowClosed(*hub, false);
  ASSERT_EQ(fakes.notifier.posted.size(), 1u);
  EXPECT_EQ(fakes.notifier.posted[0].title, "Lapwarden is still running");
  EXPECT_NE(fakes.notifier.posted[0].body.find("Quit Lapwarden"), std::string::npos);
  EXPECT_NE(fakes.notifier.posted[0].body.find("Ctrl+Q"), std::string::npos);
  // Plays the notification server's answer. Posting alone records nothing; this callback does, and
  // the next close is then silent.
  fakes.notifier.posted[0].taken(true);
  mainWindowClosed(*hub, false);
  EXPECT_EQ(fakes.notifier.posted.size(), 1u);

  // The next launch on the same profile remembers it (once the settings write has reached the disk).
  loop.runUntilIdle();
  // The old hub goes before the new one reads the file. Without the loop run above, the new hub
  // could miss the saved key and post a second notice.
  hub.reset();
  hub = makeHub();
  mainWindowClosed(*hub, false);
  EXPECT_EQ(fakes.notifier.posted.size(), 1u);
}

// A notice no server took (none running, or it refused) was never seen: it comes again at the next close,
// until one is taken.
TEST_F(KeepsRunningNoticeTest, RememberedOnlyOnceAServerTookIt) {
  auto hub = makeHub();
  mainWindowClosed(*hub, false);
  ASSERT_EQ(fakes.notifier.posted.size(), 1u);
  // A second close while the first is still on its way says it again: neither may be shown.
  mainWindowClosed(*hub, false);
  ASSERT_EQ(fakes.notifier.posted.size(), 2u);
  fakes.notifier.posted[0].taken(false);
  fakes.notifier.posted[1].taken(false);
  // Two refusals leave the key unset, which is why the next close posts a third notice.
  EXPECT_FALSE(hub->settings().get(kKeepsRunningNoticeKey));

  mainWindowClosed(*hub, false);
  ASSERT_EQ(fakes.notifier.posted.size(), 3u);
  fakes.notifier.posted[2].taken(true);
  EXPECT_EQ(hub->settings().get(kKeepsRunningNoticeKey), nlohmann::json(true));
  mainWindowClosed(*hub, false);
  EXPECT_EQ(fakes.notifier.posted.size(), 3u);
}

TEST(SidebarHeadersTest, OneAboveTheFirstRowOfEachTitledSectionAndRowsSpeakBothLines) {
  // One titled section with one session goes in; the rows come back with "Live" ahead of it and
  // "This Computer" after it.
  const auto rows = sidebarRows(
      {{"Mazda MX-5 Cup",
        {SidebarData::Session{"a", "Zandvoort", std::string("Mazda MX-5 Cup"), std::nullopt, std::nullopt}}}},
      "No videos waiting to upload");
  std::vector<std::string> headers;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (opensSection(rows, i)) headers.push_back(rows[i].section);
  EXPECT_EQ(headers, (std::vector<std::string>{"Live", "Mazda MX-5 Cup", "This Computer"}));
  // An index one past the last row is answered with false rather than read.
  EXPECT_FALSE(opensSection(rows, rows.size()));

  // The title and the second line are joined with a comma, and the section name is left out. With
  // an empty second line, as below, the title stands alone without a trailing comma.
  EXPECT_EQ(spokenName({"Porsche", "Spa", "2024-06-14 \u00B7 2:19.874", "", "s:1"}),
            "Spa, 2024-06-14 \u00B7 2:19.874");
  EXPECT_EQ(spokenName({"Live", "Pit wall", "", "rectangle.split.2x2", "wall"}), "Pit wall");
}

TEST(ChooserStartTest, OpensWhereRemovableVolumesAreMountedWhileOneIsElseAtHome) {
  // A mount counts only if it lies below the user's own folder: "/media/ann/NO NAME" opens
  // /media/ann, while "/media/ann" itself does not count. "/media/annie/CARD" shows that the match
  // needs the slash after the name. An empty name or "../x" would match its mount as plain text,
  // so such names go straight to the home folder.
  const struct {
    const char* what;
    std::string user;
    std::vector<std::string> mounts;
    std::string start;
  } cases[] = {
      {"nothing mounted", "ann", {"/", "/home", "/run/user/1000"}, "/home/ann"},
      {"a card under /media", "ann", {"/", "/media/ann/NO NAME"}, "/media/ann"},
      {"a card under /run/media", "ann", {"/", "/run/media/ann/CARD"}, "/run/media/ann"},
      {"both: /run/media first", "ann", {"/media/ann/A", "/run/media/ann/B"}, "/run/media/ann"},
      {"another user's card", "ann", {"/media/bob/CARD", "/media/annie/CARD"}, "/home/ann"},
      {"the parent itself mounted", "ann", {"/media/ann", "/run/media/ann"}, "/home/ann"},
      {"no login name", "", {"/media//CARD"}, "/home/ann"},
      {"a name that is a path", "../x", {"/media/../x/CARD"}, "/home/ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooserStartFolder(c.user, "/home/ann", c.mounts), c.start) << c.what;
}

}  // namespace
}  // namespace lw
