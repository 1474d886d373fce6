#pragma once
// Which navigations stay in the app's web view and which go to the user's default browser.
#include <optional>
#include <string>
#include <string_view>

#include "platform/navigation_action.h"
#include "support/service_address.h"

namespace lw {

enum class NavigationDecision {
  allow,
  cancel,
  // Hand the URL to the default application (the browser), then cancel the navigation.
  openExternally,
};

// The scheme, host and port of URL text, without resolving anything. The host is absent when the URL has
// no authority ("data:…", "about:blank", "file:///x") or an empty one; userinfo and IPv6 brackets are not
// part of it. The port is absent when none is written (or only its ":"); a port that is not a number up to
// 65535 makes the text no URL. Nothing is lowered or decoded: the engine hands over normalized URLs.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
};
std::optional<UrlParts> parseUrlParts(std::string_view url);

// The schemes handed to the user's default applications: the web and mail.
bool isExternallyOpenableScheme(std::string_view scheme);

// The steps in order; the first that applies decides. The service's own pages are those of its origin
// (scheme, host and port).
NavigationDecision decideNavigation(const NavigationAction& action, const ServiceAddress& service);

}  // namespace lw
