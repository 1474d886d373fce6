// The main window as a screen reader meets it, read and clicked through AT-SPI: the sidebar's sections,
// its rows' names, the header bar's icon buttons, and the primary menu that reaches everything the tray
// offers where no tray shows the app.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <utility>

#include "atspi.h"
#include "harness.h"

namespace lw::e2e {
namespace {

using atspi::accessibleTree;
using atspi::actOnAccessible;
using atspi::findAccessible;
using atspi::hasState;
using atspi::Within;

using Entry = std::pair<std::string, std::string>;  // role, name

class AccessibilityE2e : public E2eTest {
 protected:
  AccessibilityE2e() {
    launchApp = false;
    h.useAccessibility();
  }
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    // A menu pops up only over a window that is viewable and active. Under Wayland the compositor gives
    // the first window the focus with the launch's token, as from a launcher.
    if (onWayland()) {
      h.launchApp({.env = {{"XDG_ACTIVATION_TOKEN", h.activationToken()}}});
      atspi::waitWindow(
          h, "Lapwarden", [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");
      main_ = "Lapwarden";
      return;
    }
    h.launchApp();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (h.appWindows().empty()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no main window");
      std::this_thread::sleep_for(50ms);
    }
    main_ = h.appWindows().front();
    h.xdotool({"windowactivate", "--sync", main_});
  }
  std::string main_;

  // The first node that matches, waiting (bounded) for it to show in the tree.
  Json waitFor(const std::function<bool(const Json&)>& match, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto found = findAccessible(accessibleTree(h), match);
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no accessible " + what);
      std::this_thread::sleep_for(100ms);
    }
  }

  static auto named(const std::string& role, const std::string& name) {
    return [=](const Json& n) { return n["role"] == role && n["name"] == name; };
  }

  // Opens the primary menu. Under Wayland a menu pops up only from the input event that asked for it (its
  // grab needs that event's serial), and an AT-SPI action is none: there, F10 as a user types it, once the
  // main window has the focus back.
  void openMenu() {
    if (!onWayland()) {
      actOnAccessible(h, "toggle button", "Main Menu", "click");
      return;
    }
    atspi::waitWindow(
        h, main_, [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");
    h.sendKeys(main_, {"F10"});
  }

  // What the shown menu offers, top to bottom.
  std::vector<Json> menuItems() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto items = findAccessible(accessibleTree(h), [](const Json& n) {
        return (n["role"] == "menu item" || n["role"] == "check menu item") && hasState(n, "showing");
      });
      if (!items.empty()) return items;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no menu shows");
      std::this_thread::sleep_for(100ms);
    }
  }

  Json settings() {
    std::ifstream in(h.configHome() / "Lapwarden/settings.json");
    return Json::parse(in, nullptr, false);
  }
};

TEST_F(AccessibilityE2e, TheSidebarSpeaksItsSectionsAndRowsAndEveryIconButtonHasANameAndItsKeys) {
  const Json list = waitFor(
      [](const Json& n) {
        return n["role"] == "list box" && n["children"].size() > 10;  // the sessions have arrived
      },
      "sidebar with its sessions");
  std::vector<Entry> rows;
  for (const auto& row : list["children"]) {
    rows.emplace_back(row["role"], row["name"]);
    if (row["role"] == "heading")
      EXPECT_FALSE(hasState(row, "selectable")) << row["name"];
    else
      EXPECT_TRUE(hasState(row, "selectable")) << row["name"];
  }
  const std::string dot = " \u00B7 ";
  const std::vector<Entry> expected = {
      {"list item", "Garage"},
      {"list item", "All sessions"},
      {"list item", "Tracks"},
      {"heading", "Live"},
      {"list item", "Pit wall"},
      {"list item", "Live streams"},
      {"heading", "Porsche 911 GT3 Cup"},
      {"list item", "Spa-Francorchamps, 2024-06-14" + dot + "2:19.874"},
      {"list item", "Spa-Francorchamps, 2024-06-13" + dot + "2:21.203"},
      {"list item", "N\u00FCrburgring GP, 2024-05-30" + dot + "1:58.036"},
      {"list item", "Hockenheimring, 2024-05-11" + dot + "1:41.662"},
      {"list item", "Monza, 2024-04-27" + dot + "1:47.418"},
      {"list item", "Monza, 2024-04-26" + dot + "1:48.992"},
      {"heading", "Mazda MX-5 Cup"},
      {"list item", "Zandvoort, 2024-06-08" + dot + "1:44.551"},
      {"list item", "Zandvoort, 2024-05-19"},
      {"heading", "Sessions"},
      {"list item", "Genk karting, 2024-05-26" + dot + "0:52.310"},
      {"list item", "Pau-Arnos, 2024-03-30" + dot + "1:17.500"},
      {"heading", "This Computer"},
      {"list item", "No videos waiting to upload"},
      {"list item", "Settings"},
  };
  EXPECT_EQ(rows, expected);

  const std::vector<std::pair<std::string, std::string>> buttons = {
      {"push button", "Back (Ctrl+[ or Alt+Left)"},
      {"push button", "Reload (Ctrl+R or F5)"},
      {"push button", "Import from a card or folder (Shift+Ctrl+I)"},
      {"toggle button", "Main Menu (F10)"},
  };
  const Json tree = accessibleTree(h);
  for (const auto& [role, tooltip] : buttons) {
    const std::string name = tooltip.substr(0, tooltip.find(" ("));
    const auto found = findAccessible(tree, named(role, name));
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0]["description"], tooltip);  // the tooltip, as screen readers get it
  }
  // No icon-only button of the window is left without a name.
  for (const auto& button : findAccessible(tree, [](const Json& n) {
         return (n["role"] == "push button" || n["role"] == "toggle button") && hasState(n, "showing");
       }))
    EXPECT_NE(button["name"], "") << button.dump();
}

TEST_F(AccessibilityE2e, ThePrimaryMenuHoldsTheTraysItemsSwitchesThemAndQuits) {
  openMenu();
  std::vector<Entry> items;
  for (const auto& item : menuItems()) items.emplace_back(item["role"], item["name"]);
  const std::vector<Entry> expected = {
      {"menu item", "Import from Drive or Folder\u2026"},
      {"menu item", "No videos waiting to upload"},
      {"check menu item", "Watch for logger cards"},
      {"check menu item", "Open at login"},
      {"check menu item", "Upload on metered connections"},
      {"menu item", "Keyboard Shortcuts"},
      {"menu item", "About Lapwarden"},
      {"menu item", "Quit Lapwarden"},
  };
  EXPECT_EQ(items, expected);
  const auto checked = [&](const std::string& name) {
    for (const auto& item : menuItems())
      if (item["name"] == name) return hasState(item, "checked");
    throw std::runtime_error("no menu item " + name);
  };
  EXPECT_TRUE(checked("Watch for logger cards"));
  EXPECT_FALSE(checked("Open at login"));
  EXPECT_FALSE(checked("Upload on metered connections"));

  // The same action as the tray's: the setting is stored and the check mark follows.
  actOnAccessible(h, "check menu item", "Watch for logger cards", "click");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!(settings().is_object() && settings().value("watch", true) == false)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watch setting was not stored";
    std::this_thread::sleep_for(50ms);
  }
  openMenu();
  EXPECT_FALSE(checked("Watch for logger cards"));

  // About names the version and the service's address.
  actOnAccessible(h, "menu item", "About Lapwarden", "click");
  const auto version = h.run({appBinary(), "--version"});
  ASSERT_EQ(version.status, 0);
  const std::string number =
      version.out.substr(version.out.find(' ') + 1, version.out.find('\n') - version.out.find(' ') - 1);
  const Json about = waitFor(named("dialog", "About Lapwarden"), "About dialog");
  EXPECT_FALSE(
      findAccessible(about, [&](const Json& n) { return n["role"] == "label" && n["name"] == number; })
          .empty())
      << about.dump();
  const std::string address = "https://localhost:" + std::to_string(h.httpsPort());
  EXPECT_FALSE(findAccessible(about,
                              [&](const Json& n) {
                                return n["name"].get<std::string>().find(address) != std::string::npos;
                              })
                   .empty())
      << about.dump();
  actOnAccessible(h, "push button", "Close", "click", Within{"dialog", "About Lapwarden"});
  const auto closed = std::chrono::steady_clock::now() + kWait;
  while (!findAccessible(accessibleTree(h), [](const Json& n) {
            return n["name"] == "About Lapwarden" && n["role"] == "dialog" && hasState(n, "showing");
          }).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), closed) << "Close left the About dialog open";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(h.appWindows().size(), 1u) << "the main window stays";

  // The shortcuts window lists the keys beside the Mac's.
  openMenu();
  actOnAccessible(h, "menu item", "Keyboard Shortcuts", "click");
  const Json shortcuts = waitFor(
      [](const Json& n) {
        return n["role"] == "frame" && n["name"] == "Keyboard Shortcuts" && hasState(n, "showing");
      },
      "shortcuts window");
  for (const std::string title :
       {"Back", "Reload", "Import from Drive or Folder\u2026", "Close the window", "Quit Lapwarden"})
    EXPECT_FALSE(findAccessible(shortcuts, [&](const Json& n) { return n["name"] == title; }).empty())
        << title;

  // Escape closes it; F10 opens the menu from the keyboard, as in every GNOME window.
  if (onWayland()) {
    // The shortcuts window took the focus as it opened.
    atspi::waitWindow(
        h, "Keyboard Shortcuts", [](const atspi::Window& w) { return w.active; }, "active");
    h.sendKeys("Keyboard Shortcuts", {"Escape"});
    atspi::waitHidden(h, "Keyboard Shortcuts");
    openMenu();  // F10
  } else {
    const auto found = h.run({"xdotool", "search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"});
    ASSERT_FALSE(found.out.empty());
    h.sendKeys(found.out.substr(0, found.out.find('\n')), {"Escape"});
    const auto deadline2 = std::chrono::steady_clock::now() + kWait;
    while (!h.run({"xdotool", "search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"}).out.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline2) << "Escape left the shortcuts window open";
      std::this_thread::sleep_for(50ms);
    }
    h.sendKeys(main_, {"F10"});
  }
  EXPECT_EQ(menuItems().size(), expected.size());
  actOnAccessible(h, "menu item", "Quit Lapwarden", "click");
  EXPECT_EQ(h.waitForAppExit(), 0);
  EXPECT_EQ(h.appLog().find("CRITICAL"), std::string::npos) << h.appLog();
}

}  // namespace
}  // namespace lw::e2e
