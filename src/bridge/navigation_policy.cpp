#include "bridge/navigation_policy.h"

namespace lw {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// The digits after a host's ":"; nothing when they are no port.
std::optional<std::optional<int>> parsePort(std::string_view digits) {
  if (digits.empty()) return std::optional<int>();
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  return std::optional<int>(port);
}

}  // namespace

std::optional<UrlParts> parseUrlParts(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i)
    if (!isSchemeChar(url[i])) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view afterHost;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) afterHost = authority.substr(colon);
  }
  if (!host.empty()) parts.host = std::string(host);
  if (!afterHost.empty()) {
    if (afterHost.front() != ':') return std::nullopt;
    const auto port = parsePort(afterHost.substr(1));
    if (!port) return std::nullopt;
    parts.port = *port;
  }
  return parts;
}

bool isExternallyOpenableScheme(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

NavigationDecision decideNavigation(const NavigationAction& action, const ServiceAddress& service) {
  // 1. Nothing to go to.
  if (!action.url || action.url->empty()) return NavigationDecision::cancel;
  const auto parts = parseUrlParts(*action.url);
  // 2. The service's own pages: its scheme, host and port. A URL without a host is left to the later steps.
  if (parts && parts->host && service.isOrigin(parts->scheme, parts->host, parts->port))
    return NavigationDecision::allow;
  const std::string scheme = parts ? parts->scheme : std::string();
  // 3, 4. The page's own machinery.
  if (scheme == "about" || scheme == "blob") return NavigationDecision::allow;
  // 5. Redirects, form posts, reloads and script navigations inside the page or its frames.
  if (!action.linkActivated && action.hasTargetFrame) return NavigationDecision::allow;
  // 6. A followed link elsewhere, or anything that would open a new window.
  return NavigationDecision::openExternally;
}

}  // namespace lw
