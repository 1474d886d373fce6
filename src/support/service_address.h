#pragma once
#include <optional>
#include <string>

namespace lw {

// Where the service lives: the build's host by default, or the address given on the command line.
struct ServiceAddress {
  std::string host;
  std::optional<int> port;
  // "https://" + host, plus ":port" when one was given; no path.
  std::string baseURL() const;
};

const ServiceAddress& serviceAddress();
void setServiceAddress(ServiceAddress address);
// Parses exactly "https://HOST[:PORT]" (an optional trailing "/" is allowed); nothing otherwise.
std::optional<ServiceAddress> parseServiceAddress(const std::string& text);

}  // namespace lw
