// The card watch on a real FAT card: an image with a fixed serial, attached to a loop device and
// mounted with fusefat under the test's HOME (where GIO announces mounts). Root only.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi.h"
#include "harness.h"
#include "peers/peer_client.h"
#include "tests/support/fuse_mount.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSerial = "1234-ABCD";  // what mkfs.vfat -i 1234ABCD gives, as blkid spells it
constexpr int kLoggerFiles = 12;

// Why the card tests cannot run here, or nothing when they can.
std::string missingForCards() {
  if (geteuid() != 0) return "needs root (loop devices and fusefat mounts)";
  if (!fs::exists("/dev/loop-control")) return "needs /dev/loop-control";
  for (const char* tool : {"fusefat", "fusermount", "losetup", "mkfs.vfat", "mcopy"})
    if (findTool(tool).empty()) return std::string("needs ") + tool;
  return {};
}

// One FAT card image with a fixed serial and twelve logger files, which the test mounts and
// unmounts like a card going in and out. Everything it set up is undone when it goes, also after
// a failed assertion.
class FatCard {
 public:
  FatCard(Harness& h, fs::path image, fs::path mountPoint)
      : h_(h), image_(std::move(image)), mount_(h, "fusefat", std::move(mountPoint)) {
    must({findTool("mkfs.vfat"), "-C", image_.string(), "16384", "-i", "1234ABCD", "-n", "NO NAME"});
    const fs::path staging = image_.parent_path() / "card-files";
    fs::create_directories(staging);
    std::vector<std::string> copy = {findTool("mcopy"), "-i", image_.string()};
    for (int i = 1; i <= kLoggerFiles; ++i) {
      const auto file = staging / ("LOG" + std::to_string(100 + i).substr(1) + ".XRK");
      std::ofstream(file, std::ios::binary) << "logger session " << i << "\n";
      copy.push_back(file.string());
    }
    std::ofstream(staging / "README.TXT") << "not kept";
    copy.push_back((staging / "README.TXT").string());
    copy.push_back("::/");
    must(copy);
    device_ = trim(must({findTool("losetup"), "-f", "--show", image_.string()}));
  }
  ~FatCard() {
    unmount();
    if (!device_.empty()) h_.run({findTool("losetup"), "-d", device_});
  }
  FatCard(const FatCard&) = delete;
  FatCard& operator=(const FatCard&) = delete;

  const fs::path& mountPoint() const { return mount_.mountPoint(); }

  // Plugs the card in at another mount point from now on (as a desktop does when the name is taken).
  void mountAt(fs::path mountPoint) {
    unmount();
    mount_.moveTo(std::move(mountPoint));
    mount();
  }

  // Plugs the card in: fusefat in the foreground, so it is stopped by its own pid.
  void mount() {
    mount_.mount({findTool("fusefat"), "-f", "-o", "rw+,allow_other,auto_unmount,fsname=" + device_, device_,
                  mount_.mountPoint().string()});
  }

  void unmount() { mount_.unmount(); }

 private:
  std::string must(const std::vector<std::string>& argv) {
    auto result = h_.run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
    return result.out;
  }
  static std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  Harness& h_;
  fs::path image_;
  FuseMount mount_;
  std::string device_;
};

// A folder shown at another place through bindfs (FUSE), a mount GIO announces like a USB stick.
// Its names pass through as the bytes they are. Unmounted when it goes, also after a failure.
class BoundFolder {
 public:
  BoundFolder(Harness& h, fs::path source, fs::path mountPoint)
      : source_(std::move(source)), mount_(h, "bindfs", std::move(mountPoint)) {}

  void mount() { mount_.mount({findTool("bindfs"), "-f", source_.string(), mount_.mountPoint().string()}); }
  void unmount() { mount_.unmount(); }

 private:
  fs::path source_;
  FuseMount mount_;
};

class CardWatchE2e : public E2eTest {
 protected:
  CardWatchE2e() { launchApp = false; }
  void SetUp() override {
    if (const auto missing = missingForCards(); !missing.empty())
      GTEST_SKIP() << "FAT card tests skipped: " << missing << ".";
    E2eTest::SetUp();
  }

  // The notification peer, then the app (with portal answers when given).
  void launch(const std::vector<std::string>& portalAnswers = {}) {
    h.startPeer("notification_peer", {notifications().string()});
    h.waitForBusName("org.freedesktop.Notifications");
    AppOptions options;
    if (!portalAnswers.empty()) {
      std::vector<std::string> args = {portals().string()};
      args.insert(args.end(), portalAnswers.begin(), portalAnswers.end());
      h.startPeer("portal_peer", args);
      h.waitForBusName("org.freedesktop.portal.Desktop");
      options.env["GTK_USE_PORTAL"] = "1";
    }
    h.launchApp(options);
    const auto windows = h.appWindows();
    ASSERT_FALSE(windows.empty()) << "the main window is not shown";
    mainWindow = windows.front();
  }

  // The main window in front, as the user has it while working in the app. Under Wayland only the
  // compositor raises a window: the app is launched again with a token it issued, as a launcher does.
  void bringToFront(const std::string& window) {
    if (!onWayland()) {
      h.xdotool({"windowactivate", "--sync", window});
      return;
    }
    Env env = h.baseEnv();
    env["XDG_ACTIVATION_TOKEN"] = h.activationToken();
    const auto launched = runProcess({appBinary()}, env);
    ASSERT_EQ(launched.status, 0) << launched.err;
    atspi::waitWindow(
        h, window, [](const atspi::Window& w) { return w.active; }, "active");
  }

  void openDrivePage() {
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/drive.html");
    h.waitReport({{"page", "drive"}, {"kind", "listening"}}, mark);
  }

  Json waitNotification(const std::string& summary, size_t since) {
    return peer::waitRecord(
        notifications(), [&](const Json& r) { return r["summary"] == summary; },
        "the notification \"" + summary + "\"", since, kWait, [this] { return h.appRunning(); });
  }

  Json waitDriveFound(size_t since) {
    return h.waitReport({{"page", "drive"}, {"kind", "drive-found"}}, since)["payload"];
  }

  void expectTheCardsScan(const Json& scan, const FatCard& card) {
    EXPECT_EQ(scan["root"], card.mountPoint().string());
    EXPECT_EQ(scan["label"], "NO NAME");
    EXPECT_EQ(scan["files"].size(), static_cast<size_t>(kLoggerFiles)) << scan.dump();
  }

  fs::path notifications() const { return h.root() / "notifications.jsonl"; }
  fs::path portals() const { return h.root() / "portal.jsonl"; }
  fs::path settingsFile() const { return h.configHome() / "Lapwarden/settings.json"; }

  std::string mainWindow;
};

TEST_F(CardWatchE2e, AnUnknownCardIsAskedForThenRememberedBySerialAndQueuedUntilTheClick) {
  const fs::path mountPoint = h.home() / "NO NAME";
  launch({mountPoint.string()});
  FatCard card(h, h.root() / "card.img", mountPoint);

  card.mount();
  const Json ask = waitNotification("Card plugged in: NO NAME", 0);
  EXPECT_EQ(ask["body"], "Open Lapwarden and choose Import to read it (once per card).");
  EXPECT_EQ(ask["app_name"], "Lapwarden");

  // The import the notification asks for opens at the card and remembers it by its serial.
  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark)["result"];
  ASSERT_TRUE(picked["ok"]) << picked.dump();
  expectTheCardsScan(picked["value"], card);
  const auto asked = peer::readRecords(portals());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["options"]["current_folder"], mountPoint.string());
  // Kept below the card's root: the card is found wherever it mounts next.
  Json settings;
  waitFor([&] {
    std::ifstream settingsIn(settingsFile());
    settings = Json::parse(settingsIn, nullptr, false);
    return settings.is_object() && settings.contains(std::string("bm:") + kSerial);
  });
  EXPECT_EQ(settings.value(std::string("bm:") + kSerial, Json()), ".") << settings.dump();

  // Out and in again while the main window is minimised (closed under Wayland, where a client cannot
  // tell that it is minimised): scanned, queued and announced.
  card.unmount();
  openDrivePage();
  if (onWayland()) {
    atspi::press(h, mainWindow, "Close");
    atspi::waitHidden(h, mainWindow);
  } else {
    h.xdotool({"windowminimize", "--sync", mainWindow});
  }
  const size_t notified = peer::readRecords(notifications()).size();
  mark = h.reportMark();
  card.mount();
  const Json found = waitNotification("Lapwarden found new data", notified);
  EXPECT_EQ(found["body"], "NO NAME \u00B7 12 files. Click to import.");
  ASSERT_EQ(found["actions"].size(), 2u);
  EXPECT_EQ(found["actions"][0], "default");

  // A click brings the window back, handing the window system the server's token, and the page gets
  // the queued scan. Under Wayland the token is one the compositor issued, and the window is active.
  const auto id = found["id"].get<guint32>();
  if (onWayland()) {
    peer::invokeActionWithToken(h.bus(), id, h.activationToken());
  } else {
    peer::invokeAction(h.bus(), id);
  }
  expectTheCardsScan(waitDriveFound(mark), card);
  if (onWayland()) {
    atspi::waitWindow(
        h, mainWindow, [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");
  } else {
    // The window system hears of the token on its own way, not before the page.
    const std::string token = "\"peer-click-" + std::to_string(id) + "\"";
    std::string property;
    waitFor([&] {
      return (property = h.run({"xprop", "-id", mainWindow, "_NET_STARTUP_ID"}, 5s).out).find(token) !=
             std::string::npos;
    });
    EXPECT_NE(property.find(token), std::string::npos) << property;
  }
}

TEST_F(CardWatchE2e, AKnownCardGoesToThePageAtOnceWhileTheWindowIsInFront) {
  const fs::path mountPoint = h.home() / "NO NAME";
  fs::create_directories(settingsFile().parent_path());
  std::ofstream(settingsFile()) << Json{{std::string("bm:") + kSerial, mountPoint.string()}}.dump();
  launch();
  FatCard card(h, h.root() / "card.img", mountPoint);
  openDrivePage();
  bringToFront(mainWindow);

  const size_t mark = h.reportMark();
  card.mount();
  expectTheCardsScan(waitDriveFound(mark), card);
  EXPECT_TRUE(peer::readRecords(notifications()).empty()) << "nothing is notified while the page is in view";
}

TEST_F(CardWatchE2e, APickedCardIsKnownWhenItMountsAtAnotherPathNextTime) {
  const fs::path first = h.home() / "NO NAME";
  launch({first.string()});
  FatCard card(h, h.root() / "card.img", first);
  card.mount();
  waitNotification("Card plugged in: NO NAME", 0);
  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark)["result"];
  ASSERT_TRUE(picked["ok"]) << picked.dump();

  // A second card of the same name is in, so this one comes back as "NO NAME1"; after a restart.
  card.unmount();
  h.restartApp();
  const auto windows = h.appWindows();
  ASSERT_FALSE(windows.empty());
  openDrivePage();
  bringToFront(windows.front());
  const size_t notified = peer::readRecords(notifications()).size();
  mark = h.reportMark();
  card.mountAt(h.home() / "NO NAME1");
  const Json scan = waitDriveFound(mark);
  EXPECT_EQ(scan["root"], (h.home() / "NO NAME1").string());
  EXPECT_EQ(scan["label"], "NO NAME1");
  EXPECT_EQ(scan["files"].size(), static_cast<size_t>(kLoggerFiles)) << scan.dump();
  EXPECT_EQ(peer::readRecords(notifications()).size(), notified) << "the card was not asked for again";
}

TEST_F(CardWatchE2e, NamesThatAreNotUtf8ReachThePageAndTheFileReadsBackExactly) {
  if (findTool("bindfs").empty()) GTEST_SKIP() << "needs bindfs";
  // Latin-1 names, as on a stick copied from an old archive: a folder, a file, and the mount point.
  const std::string cafe = "Caf\xe9", lap = "tour\xe9.xrk", stick = "Cl\xe9 USB";
  const fs::path source = h.root() / "stick-files";
  fs::create_directories(source / cafe);
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(source / cafe / lap, std::ios::binary) << bytes;
  const fs::path mountPoint = h.home() / stick;
  BoundFolder folder(h, source, mountPoint);
  folder.mount();

  // Picked once: the reply carries the names with U+FFFD for the bytes that are not UTF-8.
  launch({mountPoint.string()});
  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark)["result"];
  ASSERT_TRUE(picked["ok"]) << picked.dump();
  const std::string shownRoot = (h.home() / "Cl\uFFFD USB").string();
  EXPECT_EQ(picked["value"]["root"], shownRoot);
  ASSERT_EQ(picked["value"]["files"].size(), 1u) << picked.dump();

  // The remembered path survives a restart byte for byte, so the next mount is recognised.
  folder.unmount();
  h.restartApp();
  const auto windows = h.appWindows();
  ASSERT_FALSE(windows.empty());
  openDrivePage();
  bringToFront(windows.front());
  mark = h.reportMark();
  folder.mount();
  const Json scan = waitDriveFound(mark);
  EXPECT_EQ(scan["root"], shownRoot);
  EXPECT_EQ(scan["label"], "Cl\uFFFD USB");
  ASSERT_EQ(scan["files"].size(), 1u) << scan.dump();
  const Json& file = scan["files"][0];
  EXPECT_EQ(file["folder"], "Caf\uFFFD");
  EXPECT_EQ(file["name"], "tour\uFFFD.xrk");
  EXPECT_EQ(file["size"], bytes.size());

  // The id opens the real file: its bytes come back exactly.
  const std::int64_t id = file["id"];
  mark = h.reportMark();
  h.openPage("/__e2e/pages/read.html?id=" + std::to_string(id) + "&len=" + std::to_string(bytes.size()));
  const Json read = h.waitReport({{"page", "read"}, {"kind", "read"}, {"id", id}}, mark);
  ASSERT_TRUE(read["info"]["ok"]) << read.dump();
  EXPECT_EQ(read["info"]["value"]["sha256"], sha256Hex(bytes));
  ASSERT_TRUE(read["chunk"]["ok"]) << read.dump();
  EXPECT_EQ(read["chunk"]["byteLength"], bytes.size());
  EXPECT_EQ(read["chunk"]["sha256"], sha256Hex(bytes));
}

}  // namespace
}  // namespace lw::e2e
