#pragma once
// The service's self-signed loopback certificate, made on first use and reused afterwards.
#include <filesystem>

#include "support/self_signed_certificate.h"

namespace lw::service {

using lw::CertificateFiles;

// Returns the pair in `stateDir` (names localhost and 127.0.0.1), generating both when either is missing.
// Throws std::runtime_error with a readable reason when they cannot be made.
CertificateFiles ensureCertificate(const std::filesystem::path& stateDir);

}  // namespace lw::service
