// The app without windows: closing the main window keeps it running, and a second launch or an
// activation over D-Bus brings the same page back, unless a panel is showing.
#include <functional>
#include <string>
#include <thread>

#include "atspi.h"
#include "harness.h"

namespace lw::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class ShellE2e : public E2eTest {
 protected:
  std::vector<std::string> waitWindows(size_t count) { return h.waitAppWindows(count); }

  // As the user closes a window: Alt+F4 to the window manager under X11, the title bar's close button
  // (GTK draws it) under Wayland.
  void close(const std::string& window) {
    if (onWayland())
      atspi::press(h, window, "Close");
    else
      h.xdotool({"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"});
  }

  // The program started again, as a user or the desktop would: it hands over to the running app and ends.
  void launchAgain() {
    const auto r = h.run({LW_E2E_APP, "--service=https://localhost:" + std::to_string(h.httpsPort()),
                          "--service-certificate=" + h.certificate().string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  void activateOverDBus() {
    GVariantBuilder platformData;
    g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        h.bus(), kAppId, kAppObjectPath, "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &platformData), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_TRUE(reply) << error->message;
    g_variant_unref(reply);
  }

  // The main view's page is still the document `doc`: a route change reaches it without a load.
  void expectSamePage(const Json& doc, const std::string& route) {
    const size_t mark = h.reportMark();
    h.navigate(route);
    const Json seen =
        h.waitReport([&](const Json& r) { return r.value("kind", "") == "route" && r["route"] == route; },
                     "the route " + route, mark);
    EXPECT_EQ(seen["doc"], doc);
  }
};

TEST_F(ShellE2e, WithoutWindowsTheAppStaysAndComesBackWithTheSamePage) {
  const Json start = h.waitReport({{"page", "app"}, {"kind", "route"}, {"route", "/"}});
  const std::string main = waitWindows(1)[0];
  expectSamePage(start["doc"], "/tracks");

  struct Case {
    const char* what;
    std::function<void()> reopen;
  } cases[] = {
      {"a second launch", [&] { launchAgain(); }},
      {"an activation over D-Bus", [&] { activateOverDBus(); }},
  };
  const char* routes[] = {"/sessions", "/live"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    close(main);
    waitWindows(0);
    // Nothing shows and the app keeps running.
    EXPECT_TRUE(h.appRunning());
    cases[i].reopen();
    EXPECT_EQ(waitWindows(1), std::vector<std::string>{main});
    expectSamePage(start["doc"], routes[i]);
  }
  // No document was loaded in the main view after the first one.
  for (const auto& r : h.reports()) {
    if (r.value("page", "") == "app" && r.value("kind", "") == "load") {
      EXPECT_EQ(r["doc"], start["doc"]) << r.dump();
    }
  }
}

TEST_F(ShellE2e, AReopenWhileAPanelShowsLeavesTheMainWindowAlone) {
  const std::string main = waitWindows(1)[0];
  const size_t mark = h.reportMark();
  h.openPage(
      "/__e2e/pages/calls.html?calls=" +
      std::string(
          "%5B%5B%22open_panel%22%2C%7B%22name%22%3A%22live%22%2C%22path%22%3A%22%2Fs%2F1%22%7D%5D%5D"));
  h.waitReport({{"page", "calls"}, {"kind", "done"}}, mark);
  const auto both = waitWindows(2);
  const std::string panel = both[0] == main ? both[1] : both[0];
  close(main);
  EXPECT_EQ(waitWindows(1), std::vector<std::string>{panel});

  launchAgain();
  activateOverDBus();
  // Both were handled before they returned; the main window does not come back meanwhile.
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    EXPECT_EQ(h.appWindows(), std::vector<std::string>{panel});
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
}  // namespace lw::e2e
