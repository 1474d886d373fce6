// Which navigations stay in the web view: the decision table, URL parsing, and the web host's use of it.
#include "bridge/navigation_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/web_host.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "support/manual_loop.h"
#include "support/service_address.h"

namespace lw {
namespace {

using D = NavigationDecision;

TEST(NavigationPolicy, DecisionTable) {
  const ServiceAddress service{"lapwarden.app", std::nullopt};
  struct Case {
    const char* what;
    std::optional<std::string> url;
    bool link;
    bool target;
    D expected;
  };
  const Case cases[] = {
      {"no URL at all", std::nullopt, true, true, D::cancel},
      {"an empty URL", "", false, true, D::cancel},
      {"a service page by link", "https://lapwarden.app/sessions", true, true, D::allow},
      {"a service page in a new window", "https://lapwarden.app/s/1", true, false, D::allow},
      {"the service host on another scheme and port, by link", "http://lapwarden.app:8080/x", true, true,
       D::openExternally},
      {"the service host on another scheme and port, by redirect", "http://lapwarden.app:8080/x", false, true,
       D::allow},
      {"the service host with userinfo", "https://me@lapwarden.app/", true, true, D::allow},
      {"a link to another host", "https://example.com/", true, true, D::openExternally},
      {"a sub-domain is another host", "https://www.lapwarden.app/", true, true, D::openExternally},
      {"hosts compare exactly", "https://LAPWARDEN.APP/", true, true, D::openExternally},
      {"a longer host sharing the prefix", "https://lapwarden.app.evil.test/", true, true, D::openExternally},
      {"about:blank by link", "about:blank", true, false, D::allow},
      {"a blob URL by link", "blob:https://lapwarden.app/0f1e", true, false, D::allow},
      {"a scheme that only starts like about", "aboutx:blank", true, true, D::openExternally},
      {"a redirect elsewhere inside the page", "https://sso.example.com/login", false, true, D::allow},
      {"a form post elsewhere inside a frame", "https://pay.example.com/", false, true, D::allow},
      {"a script navigation to a new window elsewhere", "https://example.com/", false, false,
       D::openExternally},
      {"a _blank link elsewhere", "https://example.com/a", true, false, D::openExternally},
      {"a data URL by script stays", "data:text/html,<p>hi</p>", false, true, D::allow},
      {"a data URL by link leaves", "data:text/html,<p>hi</p>", true, true, D::openExternally},
      {"a file URL has no host", "file:///etc/passwd", true, true, D::openExternally},
      {"a mailto link", "mailto:team@lapwarden.app", true, true, D::openExternally},
      {"text that is no URL, by script", "not a url", false, true, D::allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideNavigation({c.url, c.link, c.target}, service), c.expected) << c.what;
  }
}

// The service's pages are those of its origin: a link to another port or scheme of its host goes to the
// browser like a link to another host, and no written port means the scheme's own.
TEST(NavigationPolicy, TheServiceIsItsSchemeHostAndPort) {
  struct Case {
    const char* what;
    ServiceAddress service;
    const char* url;
    D expected;
  };
  const ServiceAddress plain{"lapwarden.app", std::nullopt};
  const ServiceAddress onPort{"localhost", 8443};
  const Case cases[] = {
      {"no port on either side", plain, "https://lapwarden.app/s/1", D::allow},
      {"the default port written out", plain, "https://lapwarden.app:443/s/1", D::allow},
      {"only the port's colon", plain, "https://lapwarden.app:/s/1", D::allow},
      {"another port", plain, "https://lapwarden.app:8443/s/1", D::openExternally},
      {"plain http", plain, "http://lapwarden.app/s/1", D::openExternally},
      {"plain http on the https port", plain, "http://lapwarden.app:443/s/1", D::openExternally},
      {"websocket scheme on the host", plain, "wss://lapwarden.app/", D::openExternally},
      {"the scheme in upper case", plain, "HTTPS://lapwarden.app/", D::allow},
      {"a service on a port: that port", onPort, "https://localhost:8443/x", D::allow},
      {"a service on a port: its host without one", onPort, "https://localhost/x", D::openExternally},
      {"a service on a port: the default port", onPort, "https://localhost:443/x", D::openExternally},
      {"a service on a port: another one", onPort, "https://localhost:8444/x", D::openExternally},
      {"a service on a port: http on it", onPort, "http://localhost:8443/x", D::openExternally},
      {"a service on a port: the port in userinfo only", onPort, "https://localhost:8443@localhost/",
       D::openExternally},
      {"a port that is no number", plain, "https://lapwarden.app:x/", D::openExternally},
      {"a port beyond 65535 that wraps to 443", plain, "https://lapwarden.app:4294967739/",
       D::openExternally},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideNavigation({std::string(c.url), true, true}, c.service), c.expected) << c.what;
  }
}

TEST(NavigationPolicy, AHostlessURLSkipsTheHostStepEvenWithoutAServiceHost) {
  // Two absent hosts would be equal; a URL without a host never takes the service's step.
  const ServiceAddress noHost{"", std::nullopt};
  EXPECT_EQ(decideNavigation({"data:,x", true, true}, noHost), D::openExternally);
  EXPECT_EQ(decideNavigation({"https:///x", true, true}, noHost), D::openExternally);
  EXPECT_EQ(decideNavigation({"about:blank", true, true}, noHost), D::allow);
}

TEST(NavigationPolicy, UrlParts) {
  struct Case {
    const char* url;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<int> port = std::nullopt;
  };
  const Case cases[] = {
      {"https://lapwarden.app/s/1?x#y", "https", "lapwarden.app"},
      {"https://localhost:8443", "https", "localhost", 8443},
      {"https://u:p@host.test:1/x", "https", "host.test", 1},
      {"https://a@b@host.test/", "https", "host.test"},
      {"http://[::1]:8080/", "http", "::1", 8080},
      {"http://[::1]/", "http", "::1"},
      {"https://host.test:/x", "https", "host.test"},
      {"https://host.test:0443/x", "https", "host.test", 443},
      {"https://host.test:65535", "https", "host.test", 65535},
      {"https://host.test?q", "https", "host.test"},
      {"https://host.test#f", "https", "host.test"},
      {"file:///tmp/x", "file", std::nullopt},
      {"https:///path", "https", std::nullopt},
      {"about:blank", "about", std::nullopt},
      {"blob:https://host.test/id", "blob", std::nullopt},
      {"data:text/plain,a//b", "data", std::nullopt},
      {"http://[::1/", std::nullopt, std::nullopt},
      {"http://[::1]x/", std::nullopt, std::nullopt},
      {"https://host.test:65536/", std::nullopt, std::nullopt},
      {"https://host.test:44x/", std::nullopt, std::nullopt},
      {"https://host.test:-1/", std::nullopt, std::nullopt},
      {"//host.test/x", std::nullopt, std::nullopt},
      {"1http://host.test/", std::nullopt, std::nullopt},
      {"no scheme here", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = parseUrlParts(c.url);
    if (!c.scheme) {
      EXPECT_FALSE(parts) << c.url;
      continue;
    }
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, *c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
}

// The service address is shared beyond this fixture, so the destructor puts the built-in host back
// for tests that run later.
class WebHostPolicyTest : public ::testing::Test {
 protected:
  WebHostPolicyTest() { setServiceAddress({"lapwarden.app", std::nullopt}); }
  ~WebHostPolicyTest() override { setServiceAddress({LW_SERVICE_HOST, std::nullopt}); }

  ManualLoop loop;
  testing::TempFolder folder;
  testing::FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json")};
};

TEST_F(WebHostPolicyTest, ALinkElsewhereGoesToTheBrowserAndTheViewStays) {
  WebHost host(hub, "/");
  auto* view = fakes.webViews.views.at(0);
  // Stops the test before the calls below if the host has not set its handler.
  ASSERT_TRUE(view->onNavigation);
  EXPECT_TRUE(view->onNavigation({"https://lapwarden.app/tracks", true, true}));
  EXPECT_TRUE(fakes.workspace.opened.empty());
  EXPECT_FALSE(view->onNavigation({"https://example.com/x", true, true}));
  // A cancelled navigation also returns false but leaves nothing in opened, so the list below
  // holds one address.
  EXPECT_FALSE(view->onNavigation({std::nullopt, true, true}));
  EXPECT_EQ(fakes.workspace.opened, std::vector<std::string>{"https://example.com/x"});
}

// This handler does not follow decideNavigation, which allows a service page without a target:
// here the same host goes to the workspace, and created stays at 1 because no second view is made.
// A missing or empty URL is dropped.
TEST_F(WebHostPolicyTest, EveryNewWindowGoesToTheBrowserEvenOnTheServiceHost) {
  WebHost host(hub, "/");
  auto* view = fakes.webViews.views.at(0);
  ASSERT_TRUE(view->onNewWindow);
  view->onNewWindow("https://lapwarden.app/s/9");
  view->onNewWindow("https://example.com/");
  view->onNewWindow(std::nullopt);
  view->onNewWindow("");
  EXPECT_EQ(fakes.workspace.opened,
            (std::vector<std::string>{"https://lapwarden.app/s/9", "https://example.com/"}));
  EXPECT_EQ(fakes.webViews.created, 1);
}

// The openExternally decision is not enough to reach the workspace: the scheme is checked as well,
// and http, https and mailto get through. It is compared as written, so HTTPS in capitals is held
// back.
TEST_F(WebHostPolicyTest, OnlyWebAndMailAddressesReachADefaultApplication) {
  WebHost host(hub, "/");
  auto* view = fakes.webViews.views.at(0);
  for (const char* url :
       {"file:///home/me/run.desktop", "data:text/html,x", "ssh://evil.test/", "smb://evil.test/x",
        "vnc://evil.test", "javascript:alert(1)", "HTTPS://example.com/"}) {
    // Each address is tried both as a link and as a new window, since either handler can reach the
    // workspace.
    EXPECT_FALSE(view->onNavigation({url, true, true})) << url;
    view->onNewWindow(url);
  }
  EXPECT_TRUE(fakes.workspace.opened.empty());
  view->onNewWindow("mailto:team@lapwarden.app");
  EXPECT_FALSE(view->onNavigation({"http://example.com/", true, false}));
  EXPECT_EQ(fakes.workspace.opened,
            (std::vector<std::string>{"mailto:team@lapwarden.app", "http://example.com/"}));
}

TEST_F(WebHostPolicyTest, WithoutAWorkspaceNothingOpensAndNothingFails) {
  Platform platform = fakes.platform();
  // Cleared before the hub is built from this Platform, which gives a hub with no way to open a
  // browser. The navigation is still refused, so the view does not load the page in its place.
  platform.workspace = nullptr;
  MacHub bare(platform, SettingsStore(folder / "other.json"));
  WebHost host(bare, "/");
  auto* view = fakes.webViews.views.back();
  EXPECT_FALSE(view->onNavigation({"https://example.com/", true, true}));
  EXPECT_NO_THROW(view->onNewWindow("https://example.com/"));
}

}  // namespace
}  // namespace lw
