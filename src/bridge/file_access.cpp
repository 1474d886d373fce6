#include "bridge/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <span>
#include <system_error>

#include "bridge/bridge_error.h"
#include "importer/logger_header.h"

namespace lw {

FileError::FileError(int code) : std::runtime_error(std::generic_category().message(code)), code(code) {}

namespace {

constexpr const char* kTooLarge = "File too large for a logger file.";
// Bytes read per call where the size is not known in advance.
constexpr std::size_t kReadStep = 1 << 20;

class Fd {
 public:
  // A symbolic link is refused (ELOOP), and a FIFO swapped in for the file cannot block the open.
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {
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
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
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

// Up to n bytes at `offset`, fewer only where the file ends.
std::size_t readFullyAt(int fd, std::uint8_t* p, std::size_t n, off_t offset) {
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::pread(fd, p + filled, n - filled, offset + static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Reads the first `size` bytes of a regular file into `buffer` and hashes them in order. Copying a
// large file into fresh memory costs as much as hashing it, so later blocks are read on their own
// threads while this one hashes the earlier ones. Returns the bytes read: fewer when the file shrank.
std::size_t readAheadAndHash(int fd, std::uint8_t* buffer, std::size_t size, Sha256& sha) {
  constexpr std::size_t kBlock = 8 << 20;
  constexpr std::size_t kAhead = 4;
  if (size <= kBlock) {
    const std::size_t got = readFullyAt(fd, buffer, size, 0);
    sha.update(buffer, got);
    return got;
  }
  const std::size_t blocks = (size + kBlock - 1) / kBlock;
  auto blockLength = [&](std::size_t b) { return std::min(kBlock, size - b * kBlock); };
  // Destroyed before the caller's buffer; each future's destructor waits for its read to finish.
  std::deque<std::future<std::size_t>> reads;
  std::size_t started = 0;
  std::size_t filled = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    while (started < blocks && reads.size() < kAhead) {
      const off_t offset = static_cast<off_t>(started * kBlock);
      reads.push_back(std::async(std::launch::async, readFullyAt, fd, buffer + started * kBlock,
                                 blockLength(started), offset));
      ++started;
    }
    const std::size_t got = reads.front().get();
    reads.pop_front();
    sha.update(buffer + b * kBlock, got);
    filled += got;
    if (got < blockLength(b)) break;  // the file ends here now
  }
  return filled;
}

ssize_t readSome(int fd, bool seekable, std::uint8_t* p, std::size_t n, off_t offset) {
  for (;;) {
    const ssize_t got = seekable ? ::pread(fd, p, n, offset) : ::read(fd, p, n);
    if (got >= 0) return got;
    if (errno != EINTR) throw FileError(errno);
  }
}

}  // namespace

Json fileInfo(const std::string& path) {
  Fd fd(path);
  constexpr auto limit = static_cast<std::size_t>(kMaxLoggerFileSize);

  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > kMaxLoggerFileSize) throw BridgeError(kTooLarge);
  const std::size_t expected = regular ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte beyond the size fstat gives, so the end of the file is seen without growing the buffer.
  std::size_t capacity = regular ? expected + 1 : kReadStep;
  Buffer buffer(static_cast<std::uint8_t*>(std::malloc(capacity)));
  if (!buffer) throw std::bad_alloc();

  Sha256 sha;
  std::size_t filled = regular ? readAheadAndHash(fd.get(), buffer.get(), expected, sha) : 0;
  if (filled == expected) {
    // Whatever follows: nothing for a file that kept its size, the new bytes of one that grew, all of a
    // pipe or device. It is still held to the size limit, so memory stays bounded.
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
      sha.update(buffer.get() + filled, static_cast<std::size_t>(got));
      filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) throw BridgeError(kTooLarge);
  }

  Json logger = nullptr;
  if (auto header = readLoggerHeader(std::span<const std::uint8_t>(buffer.get(), filled))) {
    // Only what survives a JSON round trip reaches the page.
    try {
      logger = Json::parse(loggerHeaderJson(*header).dump());
    } catch (const Json::exception&) {
      logger = nullptr;
    }
  }
  return Json{{"sha256", sha.hex()}, {"logger", std::move(logger)}};
}

Bytes readChunk(const std::string& path, std::int64_t offset, std::int64_t length) {
  Fd fd(path);
  if (offset < 0) offset = 0;
  if (length <= 0) return {};

  // A regular file's size bounds the buffer; the read itself still decides how much comes back.
  // Anything else is read up to the largest offset there is.
  std::int64_t want = std::min(length, std::numeric_limits<std::int64_t>::max() - offset);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (offset >= st.st_size) return {};
    want = std::min(want, st.st_size - offset);
  }
  Bytes out(static_cast<std::size_t>(want));
  // Fewer bytes when the file ended early, or shrank since fstat.
  const std::size_t filled = readFullyAt(fd.get(), out.data(), out.size(), static_cast<off_t>(offset));
  out.resize(filled);
  return out;
}

}  // namespace lw
