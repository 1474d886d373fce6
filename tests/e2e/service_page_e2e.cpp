// The stand-in's own page in the app, used as a person would: the app's import command makes the page
// pick a folder, and the page shows its files with their header fields; a card picked again refreshes
// its block, a kept video shows as kept (by its bytes, whatever its name), Pause shows as paused, Remove
// asks first and stops the player, the buttons name their file to a screen reader, and the header follows
// the menus. The page's controls are pressed through its test-mode address "/?press=NAME".
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "atspi.h"
#include "harness.h"
#include "kept_fixture.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

// One header field as a logger writes it: "<h", the tag, a byte, the value's length (32-bit, little
// endian), a byte, ">", the value.
std::string loggerField(const std::string& tag, const std::string& value) {
  std::string field = "<h" + tag + '\0';
  auto length = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) field += static_cast<char>((length >> (8 * i)) & 0xff);
  return field + '\0' + ">" + value;
}

class ServicePageE2e : public E2eTest {
 protected:
  ServicePageE2e() { launchApp = false; }

  // The chooser answers with `card` the first three times; the page is the service's own.
  void launchWithCard(const fs::path& card) {
    h.startPeer("portal_peer",
                {(h.root() / "portal.jsonl").string(), card.string(), card.string(), card.string()});
    h.waitForBusName("org.freedesktop.portal.Desktop");
    h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
  }

  Json importCard() {
    const size_t mark = h.reportMark();
    h.activateAction("import");
    return h.waitReport({{"page", "app"}, {"kind", "scan"}}, mark);
  }

  // Presses one of the page's controls as a click would; returns the page's report of it.
  Json press(const std::string& name) {
    const size_t mark = h.reportMark();
    h.navigate("/?press=" + name);
    return h.waitReport({{"page", "app"}, {"kind", "pressed"}, {"name", name}}, mark);
  }
};

// The page as a screen reader reads it, through AT-SPI.
class ServicePageA11yE2e : public ServicePageE2e {
 protected:
  ServicePageA11yE2e() { h.useAccessibility(); }

  // Waits until the page's buttons, as AT-SPI names them, satisfy `match`; returns them.
  std::vector<std::string> waitButtons(const std::function<bool(const std::vector<std::string>&)>& match,
                                       const std::string& what) {
    std::vector<std::string> buttons;
    if (!waitFor([&] { return match(buttons = atspi::pageButtons(h, "")); })) {
      std::string seen;
      for (const auto& b : buttons) seen += " \"" + b + "\"";
      ADD_FAILURE() << "the page's buttons never " << what << "; they are:" << seen;
    }
    return buttons;
  }
};

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

TEST_F(ServicePageE2e, TheImportCommandMakesThePageShowThePickedFilesWithTheirHeaders) {
  const fs::path card = h.home() / "CARD";
  const std::string logger = std::string(40, '\x01') + loggerField("CNF", "1") +
                             loggerField("RCR", "Ada Racer") + loggerField("VEH", "Kart 7") +
                             loggerField("TRK", "Spa") + loggerField("TMD", "21/12/2026") +
                             loggerField("TMT", "10:30:00") + std::string(40, '\x02');
  writeFile(card / "LOG1.XRK", logger);
  writeFile(card / "DCIM/C001.MP4", "not really a video");
  h.startPeer("portal_peer", {(h.root() / "portal.jsonl").string(), card.string()});
  h.waitForBusName("org.freedesktop.portal.Desktop");
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});

  const size_t mark = h.reportMark();
  h.activateAction("import");
  const Json scan = h.waitReport({{"page", "app"}, {"kind", "scan"}}, mark);
  EXPECT_EQ(scan["origin"], "Picked");
  EXPECT_EQ(scan["root"], card.string());
  EXPECT_EQ(scan["files"].size(), 2u) << scan.dump();

  // A logger file's fields are read at once; a video's only on request.
  const Json info = h.waitReport({{"page", "app"}, {"kind", "info"}, {"name", "LOG1.XRK"}}, mark);
  EXPECT_EQ(info["sha256"], sha256Hex(logger));
  EXPECT_EQ(info["logger"], (Json{{"driver", "Ada Racer"},
                                  {"vehicle", "Kart 7"},
                                  {"track", "Spa"},
                                  {"date", "21/12/2026"},
                                  {"time", "10:30:00"}}));
  const std::string shown = info["shown"];
  for (const char* text : {"Ada Racer", "Kart 7", "Spa", "21/12/2026", "10:30:00"})
    EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
  EXPECT_NE(shown.find(info["sha256"].get<std::string>()), std::string::npos) << shown;
  for (const auto& r : h.reports())
    EXPECT_FALSE(r.value("kind", "") == "info" && r.value("name", "") == "C001.MP4");
}

TEST_F(ServicePageE2e, ACardPickedAgainRefreshesItsBlockAndAKeptVideoShowsAsKept) {
  const fs::path card = h.home() / "CARD";
  writeFile(card / "DCIM/C001.MP4", std::string(300000, 'v'));
  launchWithCard(card);

  size_t mark = h.reportMark();
  const Json first = importCard();
  EXPECT_EQ(first["replaced"], false);
  EXPECT_EQ(first["blocks"], 1);
  h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "C001.MP4"}, {"kept", false}}, mark);

  mark = h.reportMark();
  EXPECT_EQ(press("keep:C001.MP4")["enabled"], true);
  const Json kept = h.waitReport({{"page", "app"}, {"kind", "keep"}}, mark, std::chrono::seconds(60));
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  const std::string vid = kept["vid"];
  const Json shown =
      h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "C001.MP4"}, {"kept", true}}, mark);
  EXPECT_EQ(shown["vid"], vid);

  // The same card again: one block, brought up to date, and the video in it is known as kept.
  mark = h.reportMark();
  const Json second = importCard();
  EXPECT_EQ(second["replaced"], true);
  EXPECT_EQ(second["blocks"], 1);
  EXPECT_EQ(h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "C001.MP4"}}, mark)["kept"],
            true);
  // Keeping it once more takes a deliberate step: the button does nothing now.
  EXPECT_EQ(press("keep:C001.MP4")["enabled"], false);
  for (size_t i = mark; i < h.reports().size(); ++i) EXPECT_NE(h.reports()[i].value("kind", ""), "keep");
}

TEST_F(ServicePageE2e, RemoveAsksFirstAndStopsThePlayerOfTheRemovedVideo) {
  const fs::path card = h.home() / "CARD";
  writeFile(card / "DCIM/C002.MP4", std::string(200000, 'w'));
  launchWithCard(card);
  importCard();
  size_t mark = h.reportMark();
  press("keep:C002.MP4");
  const Json kept = h.waitReport({{"page", "app"}, {"kind", "keep"}}, mark, std::chrono::seconds(60));
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  const std::string vid = kept["vid"];

  mark = h.reportMark();
  EXPECT_EQ(press("play:" + vid)["enabled"], true);
  h.waitReport({{"page", "app"}, {"kind", "player"}, {"state", "playing"}, {"vid", vid}}, mark);

  // Remove asks; Cancel leaves the video where it is.
  EXPECT_EQ(press("remove:" + vid)["found"], true);
  h.waitReport({{"page", "app"}, {"kind", "remove-asked"}, {"vid", vid}}, mark);
  EXPECT_EQ(press("remove-no:" + vid)["found"], true);
  EXPECT_EQ(press("remove-yes:" + vid)["found"], false) << "the question is gone after Cancel";
  // A round trip through the app after the question: the video is still kept.
  const size_t afterAsk = h.reportMark();
  importCard();
  EXPECT_EQ(h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "C002.MP4"}}, afterAsk)["kept"],
            true);
  for (size_t i = mark; i < h.reports().size(); ++i) EXPECT_NE(h.reports()[i].value("kind", ""), "removed");

  // Asked again and confirmed: removed, and its player stops.
  mark = h.reportMark();
  press("remove:" + vid);
  EXPECT_EQ(press("remove-yes:" + vid)["enabled"], true);
  h.waitReport({{"page", "app"}, {"kind", "removed"}, {"vid", vid}}, mark);
  h.waitReport({{"page", "app"}, {"kind", "player"}, {"state", "stopped"}, {"vid", vid}}, mark);
  h.waitReport([](const Json& r) { return r.value("kind", "") == "kept" && r["items"].empty(); },
               "an empty kept list", mark);
  // The video is free to keep again.
  h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "C002.MP4"}, {"kept", false}}, mark);
}

TEST_F(ServicePageA11yE2e, TheSameBytesUnderAnotherNameAreKeptOnceAndEachButtonNamesItsFile) {
  const fs::path card = h.home() / "CARD";
  const std::string bytes = randomBytes(300000, 22);
  writeFile(card / "DCIM/A.MP4", bytes);
  writeFile(card / "DCIM/B.MP4", bytes);
  launchWithCard(card);
  size_t mark = h.reportMark();
  importCard();
  h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "B.MP4"}, {"kept", false}}, mark);

  // A screen reader hears which file each button is for. (Read before the keep: once the native uploads
  // entry has changed, the app's accessibility bridge complains at every query of its windows.)
  waitButtons([](const auto& b) { return contains(b, "Keep A.MP4") && contains(b, "Keep B.MP4"); },
              "named the files to keep");
  const auto buttons = atspi::pageButtons(h, "");
  EXPECT_FALSE(contains(buttons, "Keep")) << "a Keep button without its file's name";
  EXPECT_TRUE(contains(buttons, "Read A.MP4"));

  mark = h.reportMark();
  press("keep:A.MP4");
  const Json kept = h.waitReport({{"page", "app"}, {"kind", "keep"}, {"name", "A.MP4"}}, mark, 60s);
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  const std::string vid = kept["vid"];
  // The other name is the same video: known as kept, by its digest, and not kept again.
  EXPECT_EQ(
      h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "B.MP4"}, {"kept", true}}, mark)["vid"],
      vid);
  EXPECT_EQ(press("keep:B.MP4")["enabled"], false);

  // So it stays after a restart, which forgets all the page knew: the kept list alone tells the bytes.
  h.restartApp({.env = {{"GTK_USE_PORTAL", "1"}}});
  mark = h.reportMark();
  importCard();
  EXPECT_EQ(
      h.waitReport({{"page", "app"}, {"kind", "file-state"}, {"name", "B.MP4"}, {"kept", true}}, mark)["vid"],
      vid);
  EXPECT_EQ(press("keep:B.MP4")["enabled"], false);
  for (const auto& r : h.reports())
    EXPECT_FALSE(r.value("kind", "") == "keep" && r.value("name", "") == "B.MP4") << r.dump();
  const auto lists = std::find_if(h.reports().rbegin(), h.reports().rend(),
                                  [](const Json& r) { return r.value("kind", "") == "kept"; });
  ASSERT_NE(lists, h.reports().rend());
  EXPECT_EQ((*lists)["items"].size(), 1u) << lists->dump();

  // The import's block closes with its own button.
  mark = h.reportMark();
  EXPECT_EQ(press("close-scan:" + card.string())["enabled"], true);
  EXPECT_EQ(h.waitReport({{"page", "app"}, {"kind", "scan-closed"}}, mark)["blocks"], 0);
}

TEST_F(ServicePageE2e, PauseShowsPausedInsteadOfTheUploadersLastNote) {
  const fs::path card = h.home() / "CARD";
  writeFile(card / "DCIM/C003.MP4", std::string(300000, 'p'));
  launchWithCard(card);
  // Every chunk is refused, so the video waits with the uploader's note of it.
  serviceCall(h, "POST", "/__control/faults",
              {{"on", "chunk"}, {"fault", "code"}, {"code", 500}, {"times", "always"}});
  importCard();
  size_t mark = h.reportMark();
  press("keep:C003.MP4");
  const Json kept = h.waitReport({{"page", "app"}, {"kind", "keep"}}, mark, 60s);
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  const std::string vid = kept["vid"];
  const auto noted = [](const Json& r) {
    return r.value("kind", "") == "kept" &&
           r["line"].get<std::string>().find("the server said 500") != std::string::npos;
  };
  const Json refused = h.waitReport(noted, "the uploader's note of the refused chunk", mark);
  // Sizes below a gigabyte read as such.
  EXPECT_NE(refused["line"].get<std::string>().find("Videos waiting to upload: 1 · 300.0 kB"),
            std::string::npos)
      << refused.dump();

  // Paused, the page says so at once, without the note that no longer holds.
  mark = h.reportMark();
  EXPECT_EQ(press("pause")["enabled"], true);
  const Json paused = h.waitReport({{"page", "app"}, {"kind", "kept"}, {"paused", true}}, mark);
  EXPECT_EQ(paused["line"], "Videos waiting to upload: 1 · 300.0 kB — Paused") << paused.dump();
  EXPECT_EQ(paused["items"][0]["note"], "Paused") << paused.dump();

  // Remove says that the upload goes too.
  mark = h.reportMark();
  press("remove:" + vid);
  const std::string question = h.waitReport({{"page", "app"}, {"kind", "remove-asked"}}, mark)["question"];
  // (Whether the uploader has it in hand at that moment or not.)
  EXPECT_TRUE(question == "Remove this video and its copy here? It has not been uploaded, and will not be." ||
              question == "Remove this video and its copy here? Its upload stops.")
      << question;
}

TEST_F(ServicePageE2e, TheHeaderFollowsAChangeFromTheMenusWhenThePageComesBack) {
  size_t mark = h.reportMark();
  h.launchApp();
  const std::string before = h.waitReport({{"page", "app"}, {"kind", "desktop"}}, mark)["text"];
  const bool watching = before.find("cards on") != std::string::npos;
  ASSERT_NE(before.find(watching ? "cards on" : "cards off"), std::string::npos) << before;
  const std::string expected = watching ? "cards off" : "cards on";

  // The switch changes from the app's menu (its action); the page hears of it once it is in front again.
  h.activateAction("watch");
  const auto windows = h.appWindows();
  ASSERT_EQ(windows.size(), 1u);
  const auto shows = [&](const Json& r) {
    return r.value("kind", "") == "desktop" &&
           r["text"].get<std::string>().find(expected) != std::string::npos;
  };
  // WebKit folds a hide and a show that come close together (as on a busy machine) into no change, so the
  // window goes away and comes back again until the page has seen it return; each round is a real one.
  Json after;
  for (int round = 1;; ++round) {
    mark = h.reportMark();
    // A Wayland client cannot be minimised from outside (nor tell that it is): there the window is
    // closed by its own button and shown again from the app's menu.
    if (onWayland()) {
      atspi::press(h, windows.front(), "Close");
      atspi::waitHidden(h, windows.front());
    } else {
      h.xdotool({"windowminimize", "--sync", windows.front()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * round));
    if (onWayland())
      h.activateAction("show-main");
    else
      h.xdotool({"windowactivate", "--sync", windows.front()});
    try {
      after = h.waitReport(shows, "the header showing " + expected, mark,
                           round < 4 ? std::chrono::seconds(5) : kWait);
      break;
    } catch (const std::exception&) {
      if (round >= 4) throw;
    }
  }
  EXPECT_NE(after["text"].get<std::string>().find("at login off"), std::string::npos) << after.dump();
}

}  // namespace
}  // namespace lw::e2e
