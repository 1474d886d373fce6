#pragma once
// The service's self-signed loopback certificate, made on first use and reused afterwards.
#include <filesystem>
#include <string>

namespace lw::service {

struct CertificateFiles {
  std::filesystem::path certificate;  // cert.pem, absolute
  std::filesystem::path key;          // key.pem, mode 0600
};

// Returns the pair in `stateDir`, generating both when either is missing.
// Throws std::runtime_error with a readable reason when they cannot be made.
CertificateFiles ensureCertificate(const std::filesystem::path& stateDir);

}  // namespace lw::service
