// The app's log as a user would send it: at debug level it tells of a card scan, an upload and a login,
// and holds neither the upload token, nor the login token, nor any of the video's bytes.
#include <chrono>
#include <cstdint>
#include <string>

#include "harness.h"
#include "kept_fixture.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

using namespace std::chrono_literals;

class LogE2e : public E2eTest {
 protected:
  LogE2e() { launchApp = false; }
};

TEST_F(LogE2e, AnUploadAndALoginAtDebugLevelAreLoggedWithoutTheirTokensOrTheFilesBytes) {
  // A marker all through the video: a log that held any of its content would show one.
  const std::string marker = "LW-FILE-CONTENT-4d1f";
  std::string bytes = randomBytes(3 * 1024 * 1024, 3);
  for (std::size_t at = 0; at + marker.size() <= bytes.size(); at += 4096)
    bytes.replace(at, marker.size(), marker);
  offerCardWithVideo(h, "RACE0001.MP4", bytes);
  const auto notifications = h.root() / "notifications.jsonl";
  h.startPeer("notification_peer", {notifications.string()});
  h.waitForBusName("org.freedesktop.Notifications");
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}, {"G_MESSAGES_DEBUG", "Lapwarden"}}});
  const std::int64_t id = pickVideo(h, "RACE0001.MP4");

  // The upload: kept by the page, sent in chunks, completed.
  const std::string uploadToken = newUploadToken(h, static_cast<std::int64_t>(bytes.size()));
  const Json steps =
      Json::array({{{"call", "keep_video"},
                    {"args", {{"id", id}, {"vid", "lap9"}, {"sid", "s1"}, {"token", uploadToken}}}}});
  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/kept.html?steps=" + urlEncode(steps.dump()));
  const Json kept = h.waitReport({{"page", "kept"}, {"kind", "step"}, {"index", 0}}, mark, 60s)["result"];
  ASSERT_EQ(kept, (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));
  peer::waitRecord(
      notifications, [](const Json& r) { return r.value("summary", "") == "Video uploaded"; },
      "the notification \"Video uploaded\"", 0, 60s, [this] { return h.appRunning(); });

  // The login: saved and read back.
  mark = h.reportMark();
  h.openPage("/__e2e/pages/login.html?save=1");
  const Json login = h.waitReport({{"page", "login"}, {"kind", "login"}}, mark);
  const std::string loginToken = login["token"];
  ASSERT_EQ(login["loaded"]["value"], loginToken);
  // Its random part alone too, in case a line spelled the rest differently.
  const std::string loginRandom = loginToken.substr(loginToken.rfind("\u00B7") + 2);
  ASSERT_EQ(loginRandom.size(), 24u);

  h.stopApp();  // everything it wrote is in the log now
  const std::string log = h.appLog();
  for (const std::string line : {"Lapwarden-Message: ", "Lapwarden-DEBUG: ", "scan of CARD (", "): 1 files",
                                 "kept video lap9: ", "upload of lap9: finished"})
    EXPECT_NE(log.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << log;
  for (const std::string& secret : {uploadToken, loginToken, loginRandom, marker})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds \"" << secret << "\":\n" << log;
}

}  // namespace
}  // namespace lw::e2e
