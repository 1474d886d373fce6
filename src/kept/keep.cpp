#include "kept/keep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "bridge/bridge_error.h"
#include "bridge/file_access.h"
#include "kept/kept_library.h"
#include "support/log.h"
#include "support/unicode.h"

namespace lw {

namespace {

constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kMaxTokenLength = 200;
constexpr std::int64_t kSpaceMargin = 2'000'000'000;
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr const char* kChanged = "The video changed while copying. Try again.";

// Closes on every path; a failed close changes nothing for the outcome.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Text for display: bytes that are not UTF-8 become replacement characters.
std::string displayText(std::string_view bytes) {
  icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), bytes.size()));
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::string lastPathComponent(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno);
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

// The rename is on the device only once the folder's entry is.
void syncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// Moves the bytes of one file into another a block at a time. Within one file system the kernel copies
// page to page (copy_file_range), so the bytes never pass through this process; elsewhere (a card on
// another file system, a pipe) they go through one buffer, read and written.
class BlockCopier {
 public:
  BlockCopier(int from, int to) : from_(from), to_(to) {}

  // Copies up to `want` bytes; fewer only where the source ends. Throws FileError.
  std::size_t copy(std::size_t want) {
    std::size_t done = 0;
    while (done < want) {
      const std::size_t got = inKernel_ ? kernelStep(want - done) : bufferStep(want - done);
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  std::size_t kernelStep(std::size_t want) {
    for (;;) {
      const ssize_t got = ::copy_file_range(from_, nullptr, to_, nullptr, want, 0);
      if (got >= 0) {
        moved_ = moved_ || got > 0;
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      // These say the kernel cannot copy between these two files; only before any byte moved, so
      // both offsets still agree.
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
      if (!unsupported || moved_) throw FileError(errno);
      inKernel_ = false;
      return bufferStep(want);
    }
  }

  std::size_t bufferStep(std::size_t want) {
    // Not zero-filled: every byte written was read first.
    if (!buffer_) buffer_.reset(new std::uint8_t[kCopyBlock]);
    want = std::min(want, kCopyBlock);
    ssize_t got;
    do {
      got = ::read(from_, buffer_.get(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw FileError(errno);
    writeAll(to_, buffer_.get(), static_cast<std::size_t>(got));
    moved_ = moved_ || got > 0;
    return static_cast<std::size_t>(got);
  }

  int from_;
  int to_;
  bool inKernel_ = true;
  bool moved_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Starts writing a copied block to the device at once and waits for the block before it, so the disk
// works while the copy goes on, dirty pages stay at two blocks, and the final flush finds little left.
// Only a hint: the flush before the rename is what makes the copy durable.
class EarlyWriteBack {
 public:
  explicit EarlyWriteBack(int fd) : fd_(fd) {}

  void written(std::int64_t offset, std::int64_t length) {
    if (length <= 0) return;
    ::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
    if (previousLength_ > 0)
      ::sync_file_range(fd_, previousOffset_, previousLength_,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    previousOffset_ = offset;
    previousLength_ = length;
  }

 private:
  int fd_;
  std::int64_t previousOffset_ = 0;
  std::int64_t previousLength_ = 0;
};

}  // namespace

bool isVideoId(std::string_view text) {
  const std::size_t count = graphemeCount(text);
  if (count < 1 || count > kMaxIdLength) return false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string cluster = graphemePrefix(rest, 1);
    if (cluster.empty()) return false;
    if (cluster.front() != '-' && !startsWithLetterOrNumber(cluster)) return false;
    rest.remove_prefix(cluster.size());
  }
  return true;
}

bool isUploadToken(std::string_view text) {
  const std::size_t count = graphemeCount(text);
  return count >= 1 && count <= kMaxTokenLength;
}

std::string keptExtension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  // "clip", ".hidden" and "clip." have no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == fileName.size()) return "mp4";
  const std::string ext(fileName.substr(dot + 1));
  // The kept file's name is stored in the state file as text: bytes that are not UTF-8 would come back
  // changed after a restart, and the copy would be lost to the library.
  if (!isValidUtf8(ext)) return "mp4";
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(ext);
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

void copyVideo(const CopyJob& job, const std::function<void(std::int64_t copied)>& report,
               Clock::time_point (*now)()) {
  // The source first: a card pulled before the copy starts leaves no .part behind. The temporary file
  // is then made fresh and empty, whatever an earlier attempt left.
  Fd source(::open(job.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) throw FileError(errno);
  Fd temporary(::open(job.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (temporary.get() < 0) throw FileError(errno);
  ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Whatever happens, the source is closed before the temporary file.
  auto closeBoth = [&] {
    source.reset();
    temporary.reset();
  };

  std::int64_t copied = 0;
  try {
    BlockCopier copier(source.get(), temporary.get());
    EarlyWriteBack writeBack(temporary.get());
    std::optional<Clock::time_point> lastReport;
    for (;;) {
      const std::size_t got = copier.copy(kCopyBlock);
      if (got == 0) break;
      writeBack.written(copied, static_cast<std::int64_t>(got));
      copied += static_cast<std::int64_t>(got);
      const auto at = now();
      if (!lastReport || at - *lastReport > kReportEvery) {
        lastReport = at;
        if (report) report(copied);
      }
    }
    if (::fsync(temporary.get()) != 0) throw FileError(errno);
  } catch (...) {
    closeBoth();
    throw;
  }
  closeBoth();

  if (copied != job.size) {
    ::unlink(job.temporary.c_str());
    throw BridgeError(kChanged);
  }
  ::unlink(job.destination.c_str());  // a missing destination is fine
  if (::rename(job.temporary.c_str(), job.destination.c_str()) != 0) throw FileError(errno);
  syncFolderOf(job.destination);
}

Task<void> keep(KeptLibrary& library, std::string source, std::string vid, std::string sid,
                std::string token) {
  if (!isVideoId(vid) || !isVideoId(sid) || !isUploadToken(token)) throw BridgeError("Bad video");

  const std::int64_t size = sizeOf(source);
  if (library.freeSpace) {
    if (const auto free = library.freeSpace(library.folder);
        free && (*free < kSpaceMargin || *free - kSpaceMargin < size))
      throw BridgeError("Not enough space on this Mac for the video (" +
                        oneDecimal(static_cast<double>(size) / 1e9) + " GB needed).");
  }

  const std::string sourceName = lastPathComponent(source);
  const std::string file = vid + "." + keptExtension(sourceName);
  CopyJob job{source, library.folder + "/" + file + ".part", library.folder + "/" + file, size};

  // Progress hops to the main loop with plain values; the callback taken now serves the whole copy.
  std::function<void(std::int64_t)> report;
  if (library.onProgress) {
    auto progress = std::make_shared<const std::function<void(const nlohmann::json&)>>(library.onProgress);
    report = [progress, vid, size](std::int64_t copied) {
      mainLoop().post([progress, vid, size, copied] {
        (*progress)(nlohmann::json{{"vid", vid}, {"done", copied}, {"size", size}});
      });
    };
  }
  // Two copies of one vid would write the same temporary file: the later one waits its turn.
  const auto life = library.lifetime();
  while (library.copying.count(vid) != 0) {
    auto nap = sleepFor(std::chrono::milliseconds(100));
    co_await nap;
    if (life.expired()) co_return;
  }
  library.copying.emplace(vid, file);
  library.copyingChanged();
  std::exception_ptr failed;
  try {
    auto copy = background(Work::VideoCopy, [job, report] { copyVideo(job, report); });
    co_await copy;
  } catch (...) {
    failed = std::current_exception();
  }
  if (life.expired()) co_return;
  library.copying.erase(vid);
  library.copyingChanged();
  if (failed) {
    // The old item may have been removed while this copy ran, its file left for the copy: with the copy
    // failed, a file no item lists is nobody's.
    if (!library.lists(file)) ::unlink(job.destination.c_str());
    // The loop passed over the old item while its vid was copying; it is its turn again.
    library.woken = true;
    std::rethrow_exception(failed);
  }

  Item item;
  item.vid = vid;
  item.sid = std::move(sid);
  item.name = displayText(sourceName);
  item.size = size;
  item.file = file;
  item.token = token;
  item.sent = 0;
  item.added = library.wallClock ? library.wallClock() : 0.0;
  std::erase_if(library.items, [&](const Item& earlier) { return earlier.vid == vid; });
  library.items.push_back(std::move(item));
  library.save();
  library.announce();
  // The page hears of the keep only once the state file lists it: a crash after the reply loses nothing.
  auto written = library.durable();
  const int error = co_await written;
  if (life.expired()) co_return;
  if (error != 0) {
    // Not on disk: the keep did not happen. Listed only in memory it would be lost at the next crash
    // while the page counts it as kept.
    std::erase_if(library.items, [&](const Item& kept) { return kept.vid == vid && kept.token == token; });
    if (!library.lists(file)) ::unlink(job.destination.c_str());
    library.save();
    library.announce();
    library.woken = true;
    throw FileError(error);
  }
  log::info("kept video ", vid, ": ", size, " bytes");
  library.woken = true;
}

}  // namespace lw
