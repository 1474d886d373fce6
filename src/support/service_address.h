#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lw {

// Where the service lives: the build's host by default, or the address given on the command line.
struct ServiceAddress {
  std::string host;
  std::optional<int> port;
  // "https://" + host, plus ":port" when one was given; no path.
  std::string baseURL() const;
  // Whether scheme, host and port name this address's origin: https (in any case), the same host as exact
  // text, and the same port, an absent one standing for https's 443. Another port of the service host, or
  // plain http on it, is another origin.
  bool isOrigin(std::string_view scheme, const std::optional<std::string>& otherHost,
                std::optional<int> otherPort) const;
};

const ServiceAddress& serviceAddress();
void setServiceAddress(ServiceAddress address);
// Parses exactly "https://HOST[:PORT]" (an optional trailing "/" is allowed); nothing otherwise.
std::optional<ServiceAddress> parseServiceAddress(const std::string& text);

}  // namespace lw
