#include "bridge/file_access.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "importer/logger_header.h"
#include "support/bridge_error.h"
#include "support/log.h"

namespace lw {

namespace {

constexpr const char* kTooLarge = "File too large for a logger file.";
// Bytes read per call where the size is not known in advance.
constexpr std::size_t kReadStep = 1 << 20;
// file_info reads a regular file in blocks this size: small enough to stay in the CPU's cache between the
// read and the hash (larger blocks measured slower).
constexpr std::size_t kInfoBlock = 64 << 10;

class Fd {
 public:
  // A symbolic link is refused (ELOOP), and a FIFO swapped in for the file cannot block the open.
  explicit Fd(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ < 0) throw FileError(errno);
  }
  ~Fd() { ::close(fd_); }  // a failed close changes nothing for a reader
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* p, std::size_t n) {
    if (n != 0 && EVP_DigestUpdate(ctx_, p, n) != 1) throw std::runtime_error("SHA-256 failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) throw std::runtime_error("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

ssize_t readSome(int fd, bool seekable, std::uint8_t* p, std::size_t n, off_t offset) {
  for (;;) {
    const ssize_t got = seekable ? ::pread(fd, p, n, offset) : ::read(fd, p, n);
    if (got >= 0) return got;
    if (errno != EINTR) throw FileError(errno);
  }
}

// The header record as the page sees it: only what survives a JSON round trip.
Json loggerJson(const std::optional<LoggerHeader>& header) {
  if (!header) return nullptr;
  try {
    return Json::parse(loggerHeaderJson(*header).dump());
  } catch (const Json::exception&) {
    log::caught(log::Level::info, "reading a logger header");
    return nullptr;
  }
}

// A regular file of `size` bytes, hashed and searched for its header block by block, so memory stays at
// one block whatever the file. Nothing when the file did not end where its size said (it changed while
// being read).
std::optional<Json> streamedInfo(int fd, std::uint64_t size) {
  Sha256 sha;
  LoggerHeaderReader header(size);
  Buffer block(static_cast<std::uint8_t*>(std::malloc(kInfoBlock)));
  if (!block) throw std::bad_alloc();
  std::uint64_t filled = 0;
  for (;;) {
    // One byte beyond the size is asked for, so a file that grew is noticed.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInfoBlock, size + 1 - filled));
    const ssize_t got = readSome(fd, true, block.get(), want, static_cast<off_t>(filled));
    if (got == 0) break;
    filled += static_cast<std::uint64_t>(got);
    if (filled > size) return std::nullopt;
    const std::span<const std::uint8_t> bytes(block.get(), static_cast<std::size_t>(got));
    sha.update(bytes.data(), bytes.size());
    header.feed(bytes);
  }
  if (filled != size) return std::nullopt;
  return Json{{"sha256", sha.hex()}, {"logger", loggerJson(header.finish())}};
}

}  // namespace

Json fileInfo(const std::string& path) {
  Fd fd(path);
  constexpr auto limit = static_cast<std::size_t>(kMaxLoggerFileSize);

  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > kMaxLoggerFileSize) throw BridgeError(kTooLarge);
  if (regular) {
    if (auto info = streamedInfo(fd.get(), static_cast<std::uint64_t>(st.st_size))) return std::move(*info);
  }

  // A pipe or device, or a file that changed while it was read: held whole, still within the size limit,
  // and read from its start again where it can be.
  std::size_t capacity = kReadStep;
  Buffer buffer(static_cast<std::uint8_t*>(std::malloc(capacity)));
  if (!buffer) throw std::bad_alloc();
  std::size_t filled = 0;
  for (;;) {
    if (filled == capacity) {
      if (capacity > limit) throw BridgeError(kTooLarge);
      const std::size_t grown = std::min(capacity * 2, limit + 1);
      auto* moved = static_cast<std::uint8_t*>(std::realloc(buffer.get(), grown));
      if (!moved) throw std::bad_alloc();
      buffer.release();
      buffer.reset(moved);
      capacity = grown;
    }
    const std::size_t step = std::min(kReadStep, capacity - filled);
    const ssize_t got = readSome(fd.get(), regular, buffer.get() + filled, step, static_cast<off_t>(filled));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) throw BridgeError(kTooLarge);
  Sha256 sha;
  sha.update(buffer.get(), filled);
  const std::span<const std::uint8_t> bytes(buffer.get(), filled);
  return Json{{"sha256", sha.hex()}, {"logger", loggerJson(readLoggerHeader(bytes))}};
}

PageBytes readChunk(const std::string& path, std::int64_t offset, std::int64_t length) {
  Fd fd(path);
  if (offset < 0) offset = 0;
  if (length <= 0) return PageBytes();

  // A regular file's size bounds the buffer; the read itself still decides how much comes back.
  // Anything else is read up to the largest offset there is.
  std::int64_t want = std::min(length, std::numeric_limits<std::int64_t>::max() - offset);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (offset >= st.st_size) return PageBytes();
    want = std::min(want, st.st_size - offset);
  }
  auto block = makeByteBlock(static_cast<std::size_t>(want));
  // Fewer bytes when the file ended early, or shrank since fstat.
  if (block->fill(fd.get(), offset) < 0) throw FileError(errno);
  return PageBytes(std::move(block));
}

}  // namespace lw
