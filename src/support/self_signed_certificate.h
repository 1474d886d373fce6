#pragma once
// A self-signed certificate for loopback HTTPS, made on first use and reused afterwards.
#include <filesystem>
#include <string>

namespace lw {

struct CertificateFiles {
  std::filesystem::path certificate;  // cert.pem, absolute
  std::filesystem::path key;          // key.pem, mode 0600
};

struct CertificateSubject {
  std::string organization;    // the subject's O
  std::string commonName;      // the subject's CN
  std::string alternateNames;  // subjectAltName in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1"
};

// Returns cert.pem and key.pem in `folder`, generating both (EC P-256, ten years) when either is missing.
// Throws std::runtime_error with a readable reason when they cannot be made.
CertificateFiles ensureSelfSignedCertificate(const std::filesystem::path& folder,
                                             const CertificateSubject& subject);

// Makes a new pair in `folder` whether or not one exists (for a pair that no longer loads).
CertificateFiles replaceSelfSignedCertificate(const std::filesystem::path& folder,
                                              const CertificateSubject& subject);

}  // namespace lw
