#pragma once
// The uploads the stand-in holds: one byte file and one small description per token under
// STATE/uploads/, so an upload survives a restart. The byte file's length is the service's count.
#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lw::service {

// One answered (or cut) request of the upload interface, kept for the inspection endpoint.
struct UploadRequest {
  std::string method;
  std::optional<std::int64_t> offset;  // PUT only
  std::int64_t length = 0;             // body bytes received
  std::int64_t stored = 0;             // of them, written to the upload
  std::optional<int> status;           // absent when no answer was sent
  std::string fault;                   // the injected fault, "" when none
};

struct Upload {
  std::string token;
  std::string name;
  std::optional<std::int64_t> size;  // as announced when the token was made
  std::int64_t received = 0;
  bool complete = false;
  double created = 0;
  bool busy = false;  // a PUT is writing to it now
  std::deque<UploadRequest> requests;
};

class UploadStore {
 public:
  // Reads every upload already in `folder` (created when missing).
  explicit UploadStore(std::filesystem::path folder);
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // A new upload with an unguessable token (32 lowercase hex digits).
  Upload& create(const std::string& name, std::optional<std::int64_t> size);
  // Null for an unknown or malformed token.
  Upload* find(const std::string& token);
  const std::map<std::string, Upload>& all() const { return uploads_; }

  // Marks the upload complete and saves that.
  void markComplete(Upload& upload);
  // The path of the stored bytes.
  std::filesystem::path bytesFile(const Upload& upload) const;
  // SHA-256 of the stored bytes, 64 lowercase hex digits ("" when unreadable). Cheap to ask often: the
  // digest of what was hashed before is kept, and only bytes stored since are read.
  std::string sha256(const Upload& upload) const;
  void log(Upload& upload, UploadRequest request);

  static nlohmann::json statusJson(const Upload& upload);

 private:
  void saveMeta(const Upload& upload) const;

  // A digest part way through an upload's bytes: `hashed` bytes have gone into it.
  struct RunningDigest {
    std::shared_ptr<EVP_MD_CTX> context;
    std::int64_t hashed = 0;
  };

  std::filesystem::path folder_;
  std::map<std::string, Upload> uploads_;
  mutable std::map<std::string, RunningDigest> digests_;
};

// Appends a PUT body to an upload's bytes as it arrives; the upload's count advances only by the bytes
// that reached the file.
class UploadWriter {
 public:
  UploadWriter(UploadStore& store, Upload& upload);
  ~UploadWriter();
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  // Writes all of `data` or fails (disk full, I/O error); returns whether it did.
  bool write(const char* data, std::size_t size);
  // Makes the written bytes durable before they are confirmed.
  bool sync();

 private:
  Upload& upload_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace lw::service
