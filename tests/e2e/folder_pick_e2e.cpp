// Picking a folder through the real GtkFileChooserNative, answered by the portal peer: what the
// page gets back, what the chooser was asked, and what is remembered for the next insertion.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

Json readJsonFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

class FolderPickE2e : public E2eTest {
 protected:
  FolderPickE2e() { launchApp = false; }

  // The app with its choosers answered by the portal peer, from `answers` in order.
  void launchWithPortal(const std::vector<std::string>& answers) {
    std::vector<std::string> args = {portalRecord().string()};
    args.insert(args.end(), answers.begin(), answers.end());
    h.startPeer("portal_peer", args);
    h.waitForBusName("org.freedesktop.portal.Desktop");
    h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
  }

  Json pick() {
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/pick.html");
    return h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark)["result"];
  }

  fs::path settingsFile() const { return h.configHome() / "Lapwarden/settings.json"; }
  fs::path portalRecord() const { return h.root() / "portal.jsonl"; }
};

TEST_F(FolderPickE2e, ACancelledPickAnswersNullAndAPickedCardIsScannedAndRemembered) {
  const fs::path card = h.home() / "CARD";
  for (const char* name : {"LOG1.XRK", "RUN.VBO", "DCIM/C001.MP4"})
    writeFile(card / name, std::string("bytes of ") + name);
  writeFile(card / "NOTES.TXT", "not kept");
  launchWithPortal({"cancel", card.string()});

  const Json cancelled = pick();
  EXPECT_EQ(cancelled, (Json{{"ok", true}, {"type", "null"}, {"value", nullptr}}));
  const Json before = readJsonFile(settingsFile());
  if (before.is_object()) {
    for (const auto& [key, value] : before.items()) EXPECT_NE(key.rfind("bm:", 0), 0u) << key;
  }

  const Json picked = pick();
  ASSERT_TRUE(picked["ok"]) << picked.dump();
  const Json& scan = picked["value"];
  EXPECT_EQ(scan["root"], card.string());
  EXPECT_EQ(scan["label"], "CARD");
  std::set<std::string> names;
  for (const auto& file : scan["files"]) names.insert(file["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"LOG1.XRK", "RUN.VBO", "C001.MP4"}));

  // Remembered under a "bm:" key (the volume's UUID, or the path where it has none) as the folder.
  Json settings;
  waitFor([&] {
    settings = readJsonFile(settingsFile());
    if (settings.is_object())
      for (const auto& [key, value] : settings.items())
        if (key.rfind("bm:", 0) == 0) return true;
    return false;
  });
  ASSERT_TRUE(settings.is_object()) << settingsFile();
  int remembered = 0;
  for (const auto& [key, value] : settings.items()) {
    if (key.rfind("bm:", 0) != 0) continue;
    ++remembered;
    EXPECT_EQ(value, card.string()) << key;
  }
  EXPECT_EQ(remembered, 1) << settings.dump();

  const auto asked = peer::readRecords(portalRecord());
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& request : asked) {
    EXPECT_EQ(request["title"], "Pick the logger card, USB drive or folder");
    EXPECT_EQ(request["options"]["accept_label"], "Import");
    EXPECT_EQ(request["options"]["directory"], true);
    EXPECT_EQ(request["options"].value("multiple", false), false);
  }
  // Nothing is mounted where removable volumes go, and the page named no folder: the chooser opens at Home.
  EXPECT_EQ(asked[0]["options"]["current_folder"], h.home().string()) << asked[0].dump();
}

}  // namespace
}  // namespace lw::e2e
