// The app without windows: closing the main window keeps it running, and a second launch or an
// activation over D-Bus brings the same page back. A second launch brings the main window forward
// whatever else shows; an activation over D-Bus leaves it alone while a panel shows.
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
  // Under Wayland `withToken` gives it an activation token, as a launcher does, so its window may take
  // the focus.
  void launchAgain(bool withToken = false) {
    Env env = h.baseEnv();
    if (withToken && onWayland()) env["XDG_ACTIVATION_TOKEN"] = h.activationToken();
    const auto r = runProcess({LW_E2E_APP, "--service=https://localhost:" + std::to_string(h.httpsPort()),
                               "--service-certificate=" + h.certificate().string()},
                              env);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Whether `window` (an id under X11, a title under Wayland) has the focus.
  bool active(const std::string& window) {
    if (!onWayland()) {
      std::string id = h.run({"xdotool", "getactivewindow"}).out;
      while (!id.empty() && id.back() == '\n') id.pop_back();
      return id == window;
    }
    const auto w = atspi::window(h, window);
    return w && w->showing && w->active;
  }

  // A panel opened by the page; its window.
  std::string openPanel(const std::string& main) {
    const size_t mark = h.reportMark();
    h.openPage(
        "/__e2e/pages/calls.html?calls=" +
        std::string(
            "%5B%5B%22open_panel%22%2C%7B%22name%22%3A%22live%22%2C%22path%22%3A%22%2Fs%2F1%22%7D%5D%5D"));
    h.waitReport({{"page", "calls"}, {"kind", "done"}}, mark);
    const auto both = waitWindows(2);
    return both[0] == main ? both[1] : both[0];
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

// As with the desktop's own apps, launching the running app again shows its main window: brought from
// behind a panel, reopened when it was closed while a panel stays.
TEST_F(ShellE2e, ASecondLaunchBringsTheMainWindowForwardWhateverElseShows) {
  const std::string main = waitWindows(1)[0];
  const std::string panel = openPanel(main);
  // The panel in front: under X11 it is given the focus; under Wayland neither window has it (the app was
  // launched without a token).
  if (!onWayland()) h.xdotool({"windowactivate", "--sync", panel});
  ASSERT_FALSE(active(main));

  launchAgain(true);
  EXPECT_TRUE(waitFor([&] { return active(main); })) << "the main window stayed behind the panel";

  close(main);
  EXPECT_EQ(waitWindows(1), std::vector<std::string>{panel});
  launchAgain(true);
  EXPECT_TRUE(waitFor([&] { return h.appWindows().size() == 2 && active(main); }))
      << "the main window stayed closed";
  EXPECT_EQ(h.appWindows().size(), 2u);
}

TEST_F(ShellE2e, AnActivationOverDBusWhileAPanelShowsLeavesTheMainWindowAlone) {
  const std::string main = waitWindows(1)[0];
  const std::string panel = openPanel(main);
  close(main);
  EXPECT_EQ(waitWindows(1), std::vector<std::string>{panel});

  activateOverDBus();
  // It was handled before it returned; the main window does not come back meanwhile.
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    EXPECT_EQ(h.appWindows(), std::vector<std::string>{panel});
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
}  // namespace lw::e2e
