#include "bridge/navigation_policy.h"

namespace lw {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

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
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (!host.empty()) parts.host = std::string(host);
  return parts;
}

bool isExternallyOpenableScheme(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

NavigationDecision decideNavigation(const NavigationAction& action,
                                    const std::optional<std::string>& serviceHost) {
  // 1. Nothing to go to.
  if (!action.url || action.url->empty()) return NavigationDecision::cancel;
  const auto parts = parseUrlParts(*action.url);
  const std::optional<std::string> host = parts ? parts->host : std::nullopt;
  // 2. The service's own pages. A URL without a host is left to the later steps.
  if (host && host == serviceHost) return NavigationDecision::allow;
  const std::string scheme = parts ? parts->scheme : std::string();
  // 3, 4. The page's own machinery.
  if (scheme == "about" || scheme == "blob") return NavigationDecision::allow;
  // 5. Redirects, form posts, reloads and script navigations inside the page or its frames.
  if (!action.linkActivated && action.hasTargetFrame) return NavigationDecision::allow;
  // 6. A followed link elsewhere, or anything that would open a new window.
  return NavigationDecision::openExternally;
}

}  // namespace lw
