/*
 * Makes a key and a certificate signed by that same key, and stores both as PEM files. filesIn
 * settles the folder and the two paths, generate builds everything in memory, and writeFile puts
 * each file in place by rename. The ensure function generates only when a file is missing, while
 * the replace function does so every time. OpenSSL objects are held in unique_ptr aliases, so a
 * throw from fail() at any step frees them.
 */
#include "support/self_signed_certificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace lw {
namespace {

// The free function is part of the type, so each alias below always releases its object with the
// matching OpenSSL call.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("certificate: " + what); }

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension as
// critical.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself. The "hash" key identifier is
  // computed from the subject's public key, so that key must be set before this is called.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still owns its object and frees it here.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail(std::string("cannot add extension ") + value);
}

std::string pem(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied out by length while the BIO is alive.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Writes next to the target and renames, so a reader never sees a partial file.
void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  auto tmp = path;
  tmp += ".tmp";
  // The temporary name is fixed, so O_TRUNC clears whatever an interrupted run left in it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + tmp.string() + ": " + std::strerror(errno));
  // The mode given to open() is filtered by the umask; the key must end up exactly 0600.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop for ever.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fsync and close come before "&& ok" so that both still run after an earlier error; in the
  // other order a failure would leave the descriptor open.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    fail("cannot write " + path.string() + ": " + std::strerror(errno));
  }
}

// Both PEM texts are complete before the first file is written, so a failure while building them
// leaves an existing pair as it was.
void generate(const CertificateFiles& files, const CertificateSubject& subject) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation failed");

  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) fail("cannot create certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial");
  // The top bit is the sign in the encoded integer, so a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("cannot set serial");

  // Start an hour back so a slightly wrong clock does not reject a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Ends 3650 days from now; the null argument selects the current time.
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr);

  // This points at the name inside the certificate, so entries added to it change the certificate
  // directly and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.organization.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.commonName.c_str()), -1, -1, 0);
  // Issuer and subject must be equal in a self-signed certificate, so this follows once the name
  // is filled in.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_set_pubkey(cert.get(), key.get())) fail("cannot set public key");

  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  // The caller's text is parsed here, and a malformed entry ends in an exception that quotes it.
  addExtension(cert.get(), NID_subject_alt_name, subject.alternateNames.c_str());
  addExtension(cert.get(), NID_subject_key_identifier, "hash");

  // The signature covers the fields and extensions set above, so any change made after this would
  // invalidate it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) fail("cannot sign");

  Bio keyBio(BIO_new(BIO_s_mem()));
  Bio certBio(BIO_new(BIO_s_mem()));
  if (!keyBio || !certBio ||
      !PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(certBio.get(), cert.get()))
    fail("cannot encode");

  // The private key is readable by its owner alone, while the certificate is public and may be
  // read by everyone.
  writeFile(files.key, pem(keyBio.get()), 0600);
  writeFile(files.certificate, pem(certBio.get()), 0644);
}

CertificateFiles filesIn(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) fail("cannot create " + folder.string() + ": " + ec.message());
  // Resolved to an absolute path, so the result stays valid if the working directory changes
  // later.
  auto dir = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) fail(ec.message());
  return CertificateFiles{dir / "cert.pem", dir / "key.pem"};
}

}  // namespace

CertificateFiles ensureSelfSignedCertificate(const std::filesystem::path& folder,
                                             const CertificateSubject& subject) {
  const CertificateFiles files = filesIn(folder);
  // Only presence is tested; the files are not opened or checked against each other. One missing
  // file is enough to replace both, as a key and a certificate from different runs would not
  // match.
  if (!std::filesystem::exists(files.certificate) || !std::filesystem::exists(files.key))
    generate(files, subject);
  return files;
}

CertificateFiles replaceSelfSignedCertificate(const std::filesystem::path& folder,
                                              const CertificateSubject& subject) {
  const CertificateFiles files = filesIn(folder);
  generate(files, subject);
  return files;
}

}  // namespace lw
