// The page's own notifications through notify, as the desktop's notification server receives them.
#include <string>

#include "harness.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

// Checks how notification texts end up at the desktop's server when cutting them would split an
// emoji. The fixture holds the app back, so the test can start the recording peer and wait for its
// bus name first. The page then reports its call's outcome, and the peer's record file shows what
// was delivered.
class NotifyE2e : public E2eTest {
 protected:
  NotifyE2e() { launchApp = false; }
};

TEST_F(NotifyE2e, TextsCutInsideAnEmojiAreShownWithAReplacementCharacter) {
  const auto records = h.root() / "notifications.jsonl";
  h.startPeer("notification_peer", {records.string()});
  h.waitForBusName("org.freedesktop.Notifications");
  h.launchApp();

  // Taken before the page opens, so an earlier report cannot satisfy the wait below.
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/notify.html");
  const Json result = h.waitReport({{"page", "notify"}, {"kind", "notified"}}, mark)["result"];
  EXPECT_EQ(result, (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));

  const Json shown = peer::waitRecord(
      records, [](const Json& r) { return r.value("app_name", "") == "Lapwarden"; },
      "the page's notification", 0, kWait, [this] { return h.appRunning(); });
  // 79 letters plus one replacement character make 80 characters.
  EXPECT_EQ(shown["summary"], std::string(79, 'x') + "\uFFFD");
  EXPECT_EQ(shown["body"], "\uFFFD\uFE0F lap");
}

}  // namespace
}  // namespace lw::e2e
