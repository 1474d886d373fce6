// Metered networks in the real app, with GIO reading the network through the desktop portal peer: an
// automatic upload waits on a metered network, an immediate one goes, the wait ends when the network is
// no longer metered or the user lets uploads use it; and "Video uploaded" replaces the one before.
#include <chrono>
#include <filesystem>
#include <string>

#include "harness.h"
#include "kept_fixture.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;
const std::string kMeteredNote = "Waiting: the connection is metered";

class MeteredE2e : public E2eTest {
 protected:
  MeteredE2e() { launchApp = false; }

  // The card and portal peer (reporting a metered network when asked), the notification peer and the
  // app; returns the video's file id once the app has heard what the portal reports.
  std::int64_t launch(const std::string& name, const std::string& bytes, bool metered) {
    offerCardWithVideo(h, name, bytes);
    setMetered(metered);
    h.startPeer("notification_peer", {notifications().string()});
    h.waitForBusName("org.freedesktop.Notifications");
    h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
    // GIO asks the portal once it has started; the app says what it heard.
    if (metered) {
      EXPECT_TRUE(waitFor([&] { return h.appLog().find("the network is metered") != std::string::npos; }))
          << h.appLog();
    }
    return pickVideo(h, name);
  }
  void setMetered(bool on) {
    g_variant_unref(peer::call(h.bus(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "app.lapwarden.Test.PortalPeer", "SetMetered", g_variant_new("(b)", on)));
  }

  size_t runSteps(const Json& steps) {
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/kept.html?steps=" + urlEncode(steps.dump()));
    return mark;
  }
  Json step(size_t mark, int index, std::chrono::seconds timeout = kWait) {
    return h.waitReport({{"page", "kept"}, {"kind", "step"}, {"index", index}}, mark, timeout);
  }
  Json upload(const std::string& token) { return serviceCall(h, "GET", "/__control/uploads/" + token); }
  Json waitUploaded(size_t since = 0) {
    return peer::waitRecord(
        notifications(), [](const Json& r) { return r.value("summary", "") == "Video uploaded"; },
        "the notification \"Video uploaded\"", since, std::chrono::seconds(60),
        [this] { return h.appRunning(); });
  }
  fs::path notifications() const { return h.root() / "notifications.jsonl"; }

  static Json keepStep(std::int64_t id, const std::string& vid, const std::string& token) {
    return {{"call", "keep_video"}, {"args", {{"id", id}, {"vid", vid}, {"sid", "s1"}, {"token", token}}}};
  }
  // Nothing of the video went out: the status query alone reached the service.
  void expectOnlyAsked(const std::string& token) {
    const Json record = upload(token);
    EXPECT_EQ(record["received"], 0) << record.dump();
    for (const auto& r : record["requests"]) EXPECT_EQ(r["method"], "GET") << record.dump();
  }
};

TEST_F(MeteredE2e, AMeteredNetworkHoldsTheUploadAndAnImmediateUploadSendsItAnyway) {
  const std::string bytes = randomBytes(3 * kMiB, 11);
  const std::int64_t id = launch("RACE0011.MP4", bytes, true);
  const std::string token = newUploadToken(h, 3 * kMiB);
  const size_t held = runSteps(Json::array({
      keepStep(id, "lap11", token),
      {{"until", "note"}, {"note", kMeteredNote}},
  }));
  step(held, 1, std::chrono::seconds(60));
  expectOnlyAsked(token);
  const size_t forced = runSteps(Json::array({
      {{"call", "kept_upload_now"}},
      {{"until", "note"}, {"note", "Checking the connection\u2026"}},
  }));
  EXPECT_EQ(step(forced, 0)["result"]["value"]["force"], true);
  step(forced, 1, std::chrono::seconds(60));
  waitUploaded();
  EXPECT_EQ(upload(token)["sha256"], sha256Hex(bytes));
}

TEST_F(MeteredE2e, TheHeldUploadGoesOnceTheNetworkIsNoLongerMetered) {
  const std::string bytes = randomBytes(3 * kMiB, 12);
  const std::int64_t id = launch("RACE0012.MP4", bytes, true);
  const std::string token = newUploadToken(h, 3 * kMiB);
  const size_t mark = runSteps(Json::array({
      keepStep(id, "lap12", token),
      {{"until", "note"}, {"note", kMeteredNote}},
  }));
  step(mark, 1, std::chrono::seconds(60));
  expectOnlyAsked(token);
  // The wait is up to an hour long: the upload finishing within the minute shows it was cut short.
  setMetered(false);
  waitUploaded();
  EXPECT_EQ(upload(token)["sha256"], sha256Hex(bytes));
}

TEST_F(MeteredE2e, TheSwitchLetsUploadsGoOnMeteredNetworksAndIsKept) {
  const std::string bytes = randomBytes(3 * kMiB, 13);
  const std::int64_t id = launch("RACE0013.MP4", bytes, true);
  const std::string token = newUploadToken(h, 3 * kMiB);
  const size_t mark = runSteps(Json::array({
      keepStep(id, "lap13", token),
      {{"until", "note"}, {"note", kMeteredNote}},
  }));
  step(mark, 1, std::chrono::seconds(60));
  expectOnlyAsked(token);
  // The menus' check item, as the desktop's menu activates it.
  h.activateAction("upload-on-metered");
  waitUploaded();
  EXPECT_EQ(upload(token)["sha256"], sha256Hex(bytes));
  EXPECT_TRUE(waitFor([&] {
    const Json settings = Json::parse(readText(h.configHome() / "Lapwarden/settings.json"), nullptr, false);
    return settings.is_object() && settings.value("upload_on_metered", false);
  })) << readText(h.configHome() / "Lapwarden/settings.json");
}

TEST_F(MeteredE2e, AVideoUploadedReplacesTheOneBefore) {
  const std::string bytes = randomBytes(kMiB, 14);
  const std::int64_t id = launch("RACE0014.MP4", bytes, false);
  const std::string first = newUploadToken(h, kMiB), second = newUploadToken(h, kMiB);
  // A card notice stands on its own, before and after.
  const size_t mark = runSteps(Json::array({
      {{"call", "notify"}, {"args", {{"title", "Card notice"}, {"body", "one"}}}},
      keepStep(id, "lap14", first),
      keepStep(id, "lap15", second),
  }));
  step(mark, 2, std::chrono::seconds(60));
  const auto uploadedRecords = [&] {
    std::vector<Json> found;
    for (const auto& r : peer::readRecords(notifications()))
      if (r.value("summary", "") == "Video uploaded") found.push_back(r);
    return found;
  };
  ASSERT_TRUE(waitFor([&] { return uploadedRecords().size() >= 2; }, std::chrono::seconds(60)))
      << readText(notifications());
  const auto records = uploadedRecords();
  EXPECT_EQ(records[0]["replaces_id"], 0);
  EXPECT_EQ(records[1]["replaces_id"], records[0]["id"]);
  EXPECT_EQ(records[1]["id"], records[0]["id"]);
  EXPECT_EQ(records[0]["body"], "RACE0014.MP4 is on Lapwarden now.");
  EXPECT_EQ(records[1]["body"], "RACE0014.MP4 is on Lapwarden now.");
  for (const auto& r : peer::readRecords(notifications())) {
    if (r.value("summary", "") == "Card notice") {
      EXPECT_EQ(r["replaces_id"], 0);
    }
  }
}

}  // namespace
}  // namespace lw::e2e
