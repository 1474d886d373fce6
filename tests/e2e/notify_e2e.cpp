// The page's own notifications through notify, as the desktop's notification server receives them.
#include <string>
#include <thread>

#include "harness.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

class NotifyE2e : public E2eTest {
 protected:
  NotifyE2e() { launchApp = false; }
};

TEST_F(NotifyE2e, TextsCutInsideAnEmojiAreShownWithAReplacementCharacter) {
  const auto records = h.root() / "notifications.jsonl";
  h.startPeer("notification_peer", {records.string()});
  h.waitForBusName("org.freedesktop.Notifications");
  h.launchApp();

  // Taken before the page opens, so the wait below looks only at reports that come after this
  // point.
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/notify.html");
  const Json result = h.waitReport({{"page", "notify"}, {"kind", "notified"}}, mark)["result"];
  EXPECT_EQ(result, (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));

  const Json shown = peer::waitRecord(
      records, [](const Json& r) { return r.value("app_name", "") == "Lapwarden"; },
      "the page's notification", 0, kWait, [this] { return h.appRunning(); });
  // 79 x's and one U+FFFD make 80 characters. In the body the variation selector after the
  // replaced half stays.
  EXPECT_EQ(shown["summary"], std::string(79, 'x') + "\uFFFD");
  EXPECT_EQ(shown["body"], "\uFFFD\uFE0F lap");
}

// Names of cards and files are text: a server that reads markup in bodies gets them escaped, one that does
// not gets them as they are. The summary is never markup. The server is replaced between the two, as
// when the desktop's notification daemon restarts.
TEST_F(NotifyE2e, BodiesAreEscapedExactlyForServersThatReadMarkup) {
  const std::string title = "Card plugged in: <b>&";
  const std::string body = "a<b>&c.mp4 is on Lapwarden now.";
  struct Case {
    std::string what;
    bool markup;
    // Escaped exactly once: "<" gives "&lt;", and a second pass would give "&amp;lt;".
    std::string shownBody;
  } cases[] = {
      {"a server with body-markup", true, "a&lt;b&gt;&amp;c.mp4 is on Lapwarden now."},
      {"a server without it", false, body},
  };
  // "=" stays as it is to part key from value, while the title's "&" becomes "%26" and so cannot
  // end the parameter early.
  char* query = g_uri_escape_string(("title=" + title).c_str(), "=", FALSE);
  char* bodyQuery = g_uri_escape_string(("body=" + body).c_str(), "=", FALSE);
  const std::string page = std::string("/__e2e/pages/notify.html?") + query + "&" + bodyQuery;
  g_free(query);
  g_free(bodyQuery);

  bool launched = false;
  Process* server = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (server) {
      h.stopPeer(*server);
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      // Until the old name is gone, the wait for the new server could be met by the old one.
      while (h.busNameHasOwner("org.freedesktop.Notifications")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first server kept its name";
        std::this_thread::sleep_for(20ms);
      }
    }
    // A file per case, so reading from record 0 cannot find the first server's notification.
    const auto records = h.root() / (std::string(c.markup ? "markup" : "plain") + ".jsonl");
    std::vector<std::string> args{records.string()};
    if (c.markup) args.push_back("body-markup");
    server = &h.startPeer("notification_peer", args);
    h.waitForBusName("org.freedesktop.Notifications");
    // Launched only in the first round: the same running app must adapt to the second server.
    if (!launched) h.launchApp();
    launched = true;

    const size_t mark = h.reportMark();
    const Json loaded = h.openPage(page);
    // The document id ties the report to this load of the page.
    const Json result =
        h.waitReport({{"page", "notify"}, {"kind", "notified"}, {"doc", loaded["doc"]}}, mark);
    EXPECT_EQ(result["result"], (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));
    const Json shown = peer::waitRecord(
        records, [](const Json& r) { return r.value("app_name", "") == "Lapwarden"; }, "the notification", 0,
        kWait, [this] { return h.appRunning(); });
    EXPECT_EQ(shown["summary"], title);
    EXPECT_EQ(shown["body"], c.shownBody);
  }
}

}  // namespace
}  // namespace lw::e2e
