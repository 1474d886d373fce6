/*
 * Keeps uploads on disk as a pair of files each, bytes and JSON metadata, with an index of them in
 * memory that is rebuilt from the folder at the start. A new upload gets a random token that names
 * both files. UploadWriter then appends to the byte file and moves the received count along, while
 * the busy flag marks the upload as taken. The metadata is written at creation and completion
 * only, so after a restart the count comes from the size of the byte file.
 */
#include "upload_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lw::service {
namespace {

namespace fs = std::filesystem;

// Enough to show what a client did recently without growing without bound.
constexpr std::size_t kRequestsKept = 1000;

// 32 lowercase hex digits, the form create makes from 16 bytes. File names pass this test when the
// folder is loaded, and so do tokens from requests, so a token never contains a slash or a dot.
bool isToken(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// High half first: the byte 0xA7 becomes "a7".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing file or one that is not regular counts as 0 bytes.
std::int64_t fileSize(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

}  // namespace

UploadStore::UploadStore(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    // This also passes over an unfinished "….json.tmp", whose extension is ".tmp".
    if (entry.path().extension() != ".json") continue;
    std::string token = entry.path().stem().string();
    if (!isToken(token)) continue;
    std::ifstream in(entry.path());
    // Parsing does not throw, so a damaged file skips one upload instead of stopping the start.
    auto meta = nlohmann::json::parse(in, nullptr, false);
    if (!meta.is_object()) continue;
    Upload upload;
    upload.token = token;
    upload.name = meta.value("name", "");
    if (meta.contains("size") && meta["size"].is_number_integer())
      upload.size = meta["size"].get<std::int64_t>();
    upload.complete = meta.value("complete", false);
    upload.created = meta.value("created", 0.0);
    // Needs the token set above, since bytesFile builds the name from it.
    upload.received = fileSize(bytesFile(upload));
    uploads_.emplace(token, std::move(upload));
  }
}

Upload& UploadStore::create(const std::string& name, std::optional<std::int64_t> size) {
  unsigned char bytes[16];
  std::string token;
  do {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
    token = hex(bytes, sizeof bytes);
  } while (uploads_.count(token));
  Upload upload;
  upload.token = token;
  upload.name = name;
  upload.size = size;
  upload.created = now();
  // An empty byte file, so a restart finds the upload with a count of 0.
  int fd = ::open(bytesFile(upload).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + bytesFile(upload).string());
  ::close(fd);
  // Saved before the upload enters the index, so a failed write throws without leaving an entry in
  // memory.
  saveMeta(upload);
  return uploads_.emplace(token, std::move(upload)).first->second;
}

Upload* UploadStore::find(const std::string& token) {
  if (!isToken(token)) return nullptr;
  auto it = uploads_.find(token);
  return it == uploads_.end() ? nullptr : &it->second;
}

// Saved at once, so the upload is still complete after a restart.
void UploadStore::markComplete(Upload& upload) {
  upload.complete = true;
  saveMeta(upload);
}

fs::path UploadStore::bytesFile(const Upload& upload) const { return folder_ / (upload.token + ".bin"); }

// Keeps one running digest per upload and reads only the bytes added since the last call: with 4
// MiB hashed and 5 MiB received, it reads 1 MiB. Any failure returns an empty string.
std::string UploadStore::sha256(const Upload& upload) const {
  auto& running = digests_[upload.token];
  // Stored bytes only ever grow, except when a PUT's writer cuts bytes past the count: then start over.
  if (!running.context || running.hashed > upload.received) {
    running.context.reset(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    running.hashed = 0;
    if (!running.context || EVP_DigestInit_ex(running.context.get(), EVP_sha256(), nullptr) != 1) {
      running.context.reset();
      return "";
    }
  }
  int fd = ::open(bytesFile(upload).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  bool ok = true;
  std::vector<char> buffer(1 << 20);
  while (ok && running.hashed < upload.received) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(upload.received - running.hashed, buffer.size()));
    // pread names its position, so reading goes on exactly where the digest stopped.
    ssize_t n = ::pread(fd, buffer.data(), want, running.hashed);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file is shorter than the count, which is a failure and not a normal end.
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = EVP_DigestUpdate(running.context.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    running.hashed += n;
  }
  ::close(fd);
  if (!ok) {
    running.context.reset();  // a partial update cannot be undone
    return "";
  }
  // Finish a copy, so the running digest can take the bytes that come next.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> done(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing ends a context, so it is done on the copy.
  if (!done || EVP_MD_CTX_copy_ex(done.get(), running.context.get()) != 1 ||
      EVP_DigestFinal_ex(done.get(), digest, &length) != 1)
    return "";
  return hex(digest, length);
}

void UploadStore::log(Upload& upload, UploadRequest request) {
  // The oldest entries go first once there are more than kRequestsKept.
  upload.requests.push_back(std::move(request));
  while (upload.requests.size() > kRequestsKept) upload.requests.pop_front();
}

// Complete is tested first, so a completed upload without bytes still reads "complete".
nlohmann::json UploadStore::statusJson(const Upload& upload) {
  const char* status = upload.complete ? "complete" : upload.received > 0 ? "uploading" : "local";
  return {{"status", status}, {"received", upload.received}};
}

// Writes a temporary file and renames it over the old one, so a reader finds either the old or the
// new metadata and never a half-written file.
void UploadStore::saveMeta(const Upload& upload) const {
  nlohmann::json meta = {{"name", upload.name},
                         {"size", upload.size ? nlohmann::json(*upload.size) : nlohmann::json()},
                         {"complete", upload.complete},
                         {"created", upload.created}};
  auto file = folder_ / (upload.token + ".json");
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // With the replace handler, a name that is not valid UTF-8 gets substitute characters; the
    // default would throw.
    out << meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    // Flushed before the check, since an error may show only when the buffer is written out.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

UploadWriter::UploadWriter(UploadStore& store, Upload& upload) : upload_(upload) {
  // Opened without O_TRUNC because the bytes of earlier chunks have to stay.
  fd_ = ::open(store.bytesFile(upload).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Bytes past the count (none, normally) are not part of the upload.
  if (fd_ >= 0 && (::ftruncate(fd_, upload.received) != 0 || ::lseek(fd_, upload.received, SEEK_SET) < 0))
    failed_ = true;
  // Set whenever the file is open, even if positioning failed; the destructor clears it under the
  // same condition.
  if (fd_ >= 0) upload_.busy = true;
}

UploadWriter::~UploadWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  upload_.busy = false;
}

// The count follows every partial write: if 60 of 100 bytes go out, received grows by 60 and the
// loop tries the other 40. After an error failed_ stays set, so later writes on this writer fail
// too.
bool UploadWriter::write(const char* data, std::size_t size) {
  while (ok() && size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    upload_.received += n;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

// Returns only after the data has been flushed to the disk; a failed flush marks the writer as
// failed.
bool UploadWriter::sync() {
  if (ok() && ::fdatasync(fd_) != 0) failed_ = true;
  return ok();
}

}  // namespace lw::service
