/*
 * Fixes the names on the service's certificate; ensureSelfSignedCertificate does the rest.
 */
#include "tls.h"

namespace lw::service {

CertificateFiles ensureCertificate(const std::filesystem::path& stateDir) {
  return ensureSelfSignedCertificate(
      stateDir, {"Lapwarden stand-in service", "localhost", "DNS:localhost,IP:127.0.0.1"});
}

}  // namespace lw::service
