/*
 * Keeps the one service address of the process, parses replacements for it from text, and tests
 * whether a scheme, host and port belong to it.
 */
#include "support/service_address.h"

#include <charconv>

namespace lw {

namespace {
// Built on first call. serviceAddress() returns a reference to this same object, so a later
// setServiceAddress() shows through references already handed out; no lock guards it.
ServiceAddress& current() {
  static ServiceAddress address{LW_SERVICE_HOST, std::nullopt};
  return address;
}

constexpr int kHttpsPort = 443;

// b is lower case.
bool sameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}
}  // namespace

std::string ServiceAddress::baseURL() const {
  std::string url = "https://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url;
}

bool ServiceAddress::isOrigin(std::string_view scheme, const std::optional<std::string>& otherHost,
                              std::optional<int> otherPort) const {
  if (!sameAscii(scheme, "https") || !otherHost || *otherHost != host) return false;
  // With no port stored, an explicit 443 matches and 8443 does not.
  return otherPort.value_or(kHttpsPort) == port.value_or(kHttpsPort);
}

const ServiceAddress& serviceAddress() { return current(); }
void setServiceAddress(ServiceAddress address) { current() = std::move(address); }

std::optional<ServiceAddress> parseServiceAddress(const std::string& text) {
  const std::string prefix = "https://";
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = text.substr(prefix.size());
  // Drops one slash only: "h//" keeps a slash and is refused next.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@[]") != std::string::npos) return std::nullopt;
  ServiceAddress address;
  const auto colon = rest.find(':');
  address.host = rest.substr(0, colon);
  if (address.host.empty()) return std::nullopt;
  // Upper case is refused, since isOrigin compares the host exactly.
  for (char c : address.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  if (colon != std::string::npos) {
    const std::string digits = rest.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first non-digit, so "80a" yields 80 with `end` short of the text's
    // end; a second colon fails likewise. "-5" parses, and the range check refuses it.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port < 1 ||
        port > 65535)
      return std::nullopt;
    address.port = port;
  }
  return address;
}

}  // namespace lw
