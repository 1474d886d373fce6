// The desktop follows the kept videos' work in the real app: while the video is copied in and uploaded
// the session manager is asked to hold off suspend, and the dock hears the upload's progress and the
// number of videos waiting; both are let go once the work ends.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "harness.h"
#include "kept_fixture.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;
// The recorded flags are compared with this for equality, so an inhibitor that carried another
// flag as well would fail the test.
constexpr guint32 kInhibitSuspend = 4;

class DesktopFollowE2e : public E2eTest {
 protected:
  // Stops E2eTest::SetUp from launching the app: the peers must own their bus names first, and the
  // app needs GTK_USE_PORTAL in its environment.
  DesktopFollowE2e() { launchApp = false; }

  // A card with one video, the chooser, notification, session manager and dock peers, and the app;
  // returns the video's file id.
  std::int64_t launchWithCard(const std::string& name, const std::string& bytes) {
    offerCardWithVideo(h, name, bytes);
    // startPeer returns as soon as the process is forked, so each peer is followed by a wait for
    // its bus name. Without the waits the app could start and call a name that has no owner yet.
    h.startPeer("notification_peer", {notifications().string()});
    h.waitForBusName("org.freedesktop.Notifications");
    h.startPeer("session_manager_peer", {inhibitors().string()});
    h.waitForBusName("org.gnome.SessionManager");
    h.startPeer("launcher_entry_peer", {dock().string()});
    h.waitForBusName("app.lapwarden.Test.LauncherPeer");
    h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
    return pickVideo(h, name);
  }

  Json service(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return serviceCall(h, method, path, body);
  }

  Json waitRecord(const fs::path& file, const std::function<bool(const Json&)>& match,
                  const std::string& what, size_t since = 0) {
    return peer::waitRecord(file, match, what, since, std::chrono::seconds(60),
                            [this] { return h.appRunning(); });
  }

  // Asks the session manager peer for its present state, where the record file tells just the
  // calls made so far. The reply is owned here and released once the boolean is copied out.
  bool suspendInhibited() {
    GVariant* reply =
        peer::call(h.bus(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                   "org.gnome.SessionManager", "IsInhibited", g_variant_new("(u)", kInhibitSuspend), "(b)");
    gboolean inhibited = FALSE;
    g_variant_get(reply, "(b)", &inhibited);
    g_variant_unref(reply);
    return inhibited;
  }

  // Each path is handed to its peer as an argument and read back by the test, so both sides must
  // use these accessors.
  fs::path notifications() const { return h.root() / "notifications.jsonl"; }
  fs::path inhibitors() const { return h.root() / "session_manager.jsonl"; }
  fs::path dock() const { return h.root() / "launcher.jsonl"; }
};

TEST_F(DesktopFollowE2e, SuspendIsHeldAndTheDockShowsTheUploadUntilTheVideoIsUploaded) {
  const std::string bytes = randomBytes(12 * kMiB, 7);
  const std::int64_t id = launchWithCard("RACE0007.MP4", bytes);
  // Both checks must come before the keep starts: records are only added to these files, and later
  // ones would hide what the idle app did.
  EXPECT_TRUE(peer::readRecords(inhibitors()).empty()) << "nothing runs yet";
  EXPECT_TRUE(peer::readRecords(dock()).empty()) << "the dock hears nothing while the app is idle";

  // The size asked for is the file's own length, 12 * 1048576 = 12582912 bytes.
  const std::string token =
      service("POST", "/api/video-upload", {{"name", "e2e"}, {"size", 12 * kMiB}})["token"];
  // Several chunks, each a while on its way: the dock sees the upload go by.
  service("POST", "/__control/faults",
          {{"on", "chunk"}, {"fault", "throttle"}, {"rate", 8000000}, {"times", "always"}});
  // The outer braces are the array and the next pair the one step in it, which is why the report
  // waited for below has index 0.
  const Json steps = Json::array(
      {{{"call", "keep_video"}, {"args", {{"id", id}, {"vid", "lap7"}, {"sid", "s1"}, {"token", token}}}}});
  // Taken before the page opens, so a report that arrives while openPage is still waiting is found
  // too.
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/kept.html?steps=" + urlEncode(steps.dump()));
  const Json kept =
      h.waitReport({{"page", "kept"}, {"kind", "step"}, {"index", 0}}, mark, std::chrono::seconds(60));
  EXPECT_EQ(kept["result"]["ok"], true) << kept.dump();

  // Matched on the reason as well as the method, since one keep may ask for more than one
  // inhibitor. The cookie of this record picks out its Uninhibit below.
  const Json uploading = waitRecord(
      inhibitors(),
      [](const Json& r) {
        return r["method"] == "Inhibit" && r["reason"] == "Uploading videos to Lapwarden";
      },
      "Inhibit while uploading");
  EXPECT_EQ(uploading["app_id"], "app.lapwarden.Desktop");
  EXPECT_EQ(uploading["flags"], kInhibitSuspend);

  peer::waitRecord(
      notifications(), [](const Json& r) { return r.value("summary", "") == "Video uploaded"; },
      "the notification \"Video uploaded\"", 0, std::chrono::seconds(60), [this] { return h.appRunning(); });
  waitRecord(
      inhibitors(),
      [&](const Json& r) { return r["method"] == "Uninhibit" && r["cookie"] == uploading["cookie"]; },
      "Uninhibit once the upload is done");
  // Every inhibitor asked for was given back: the laptop may sleep again.
  for (const auto& r : peer::readRecords(inhibitors())) {
    // The loop walks a snapshot of the records, while each wait reads the file afresh, so an
    // Uninhibit written after the snapshot still counts.
    if (r["method"] != "Inhibit") continue;
    EXPECT_EQ(r["flags"], kInhibitSuspend);
    const auto cookie = r["cookie"];
    waitRecord(
        inhibitors(), [&](const Json& u) { return u["method"] == "Uninhibit" && u["cookie"] == cookie; },
        "Uninhibit of " + cookie.dump());
  }
  EXPECT_FALSE(suspendInhibited());

  // A missing property counts as visible: an update with just "count-visible" false gives true for
  // "progress-visible" and is not taken as the clearing one.
  const Json cleared = waitRecord(
      dock(),
      [](const Json& r) {
        return r["properties"].value("count-visible", true) == false &&
               r["properties"].value("progress-visible", true) == false;
      },
      "the clearing Update");
  const auto updates = peer::readRecords(dock());
  // At least one update that shows the upload and the one that clears it.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates.back(), cleared) << "the clearing update is the last";
  bool sawProgress = false;
  double last = -1;
  // Stops before the last update, the clearing one: with five updates, 0 to 3 are checked.
  for (size_t i = 0; i + 1 < updates.size(); ++i) {
    const auto& u = updates[i];
    EXPECT_EQ(u["app_uri"], "application://app.lapwarden.Desktop.desktop");
    const Json& p = u["properties"];
    EXPECT_EQ(p["count-visible"], true) << u.dump();
    EXPECT_EQ(p["count"], 1) << u.dump();
    if (p["progress-visible"] == true) {
      const double progress = p["progress"];
      // `last` starts at -1 so a first progress of 0 passes; after that, equal values are fine and
      // a step back fails.
      EXPECT_GE(progress, last) << u.dump();
      EXPECT_LE(progress, 1.0);
      // Only a value strictly between counts: 0.4 does, while updates of just 0 and 1 would leave
      // sawProgress false.
      sawProgress |= progress > 0 && progress < 1;
      last = progress;
    }
  }
  EXPECT_TRUE(sawProgress) << "no update showed the upload part-way";
}

}  // namespace
}  // namespace lw::e2e
