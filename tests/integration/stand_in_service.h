#pragma once
// The stand-in service (the lapwarden-service binary) on an ephemeral loopback port, for one test; its
// fault plan and upload inspection reached over HTTPS through the app's own client.
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "gtk/curl_http_client.h"

namespace lw::testing {

class StandInService {
 public:
  explicit StandInService(const std::filesystem::path& stateDir);
  ~StandInService();  // stops it by its pid
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& certificate() const { return certificate_; }
  // https://localhost:port
  std::string base() const;

  // A new upload's token.
  std::string newToken(const std::string& name, std::int64_t size);
  // Adds a fault rule (or an array of them); clearFaults() removes every rule left.
  void addFaults(const nlohmann::json& rules);
  void clearFaults();
  // The inspection record of one upload: status, received, sha256 and the log of its requests.
  nlohmann::json upload(const std::string& token);

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = {});

  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path certificate_;
  std::unique_ptr<gtk::CurlHttpClient> control_;
};

}  // namespace lw::testing
