#include "kept/keep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "kept/keep_journal.h"
#include "kept/kept_library.h"
#include "support/bridge_error.h"
#include "support/file_error.h"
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

void makeFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  ::mkdir(path.substr(0, slash).c_str(), 0700);  // one that is there already is fine
}

// One step, the earlier file replaced by the new one. Where nothing may be replaced, a file that is
// there stays (EEXIST), also on file systems without renameat2's flags. False with errno set.
bool renameInPlace(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Without hard links either (FAT): the check and the rename are two steps there.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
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

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The file name a keep's copy takes in the folder.
struct Target {
  std::string file;
  bool replace = false;  // an earlier copy of this vid is there to be replaced
};

bool recordedAs(const KeptLibrary& library, const std::string& file) {
  auto& records = const_cast<KeptLibrary&>(library).keepJournal().records;
  return std::any_of(records.begin(), records.end(),
                     [&](const KeepRecord& r) { return r.item.file == file; });
}

// "<vid>.<ext>", unless a file of that name is there that is not an earlier copy of this vid (the
// user's, say): then "<vid> (2).<ext>" and on, a name no vid can give. An earlier copy of this vid is
// replaced in place.
Target chooseTarget(const KeptLibrary& library, const std::string& vid, const std::string& ext) {
  for (int n = 1;; ++n) {
    const std::string file = n == 1 ? vid + "." + ext : vid + " (" + std::to_string(n) + ")." + ext;
    bool ours = false, others = false;
    for (const auto& item : library.items) {
      if (item.file != file) continue;
      (item.vid == vid ? ours : others) = true;
    }
    if (ours && !others) return Target{file, true};
    if (!others && !recordedAs(library, file) && !exists(library.folder + "/" + file))
      return Target{file, false};
  }
}

// A name in the app's own folder that no file and no other keep has.
std::string chooseTemporary(const KeptLibrary& library, const std::string& file) {
  auto& records = const_cast<KeptLibrary&>(library).keepJournal().records;
  const std::string folder = library.folder + "/" + kKeepingFolder + "/";
  for (int n = 1;; ++n) {
    const std::string part = n == 1 ? file + ".part" : file + "." + std::to_string(n) + ".part";
    if (std::none_of(records.begin(), records.end(), [&](const KeepRecord& r) { return r.part == part; }) &&
        !exists(folder + part))
      return part;
  }
}

// Writes the journal without a settled keep; a write that fails leaves a record a start settles.
Task<void> forget(KeepJournal& journal, Lifetime::Token life) {
  if (life.expired()) co_return;
  auto saved = journal.save();
  co_await saved;
}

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

CopiedFile copyToTemporary(const CopyJob& job, const std::function<void(std::int64_t copied)>& report,
                           Clock::time_point (*now)()) {
  // The source first: a card pulled before the copy starts leaves no temporary file behind.
  Fd source(::open(job.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) throw FileError(errno);
  makeFolderOf(job.temporary);
  // Made here, never taken over: a file of that name that someone else made stays as it is.
  Fd temporary(::open(job.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (temporary.get() < 0) throw FileError(errno);
  ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Whatever happens, the source is closed before the temporary file.
  auto closeBoth = [&] {
    source.reset();
    temporary.reset();
  };

  std::int64_t copied = 0;
  CopiedFile made;
  try {
    struct stat st {};
    if (::fstat(temporary.get(), &st) != 0) throw FileError(errno);
    made = CopiedFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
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
    // A disk that filled must not stay full.
    ::unlink(job.temporary.c_str());
    throw;
  }
  closeBoth();

  if (copied != job.size) {
    ::unlink(job.temporary.c_str());
    throw BridgeError(kChanged);
  }
  return made;
}

void placeCopy(const CopyJob& job) {
  if (!renameInPlace(job.temporary, job.destination, job.replace)) {
    const int error = errno;
    ::unlink(job.temporary.c_str());
    throw FileError(error);
  }
  syncFolderOf(job.destination);
}

void copyVideo(const CopyJob& job, const std::function<void(std::int64_t copied)>& report,
               Clock::time_point (*now)()) {
  copyToTemporary(job, report, now);
  placeCopy(job);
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
  // Two copies of one vid would aim at the same file: the later one waits its turn.
  const auto life = library.lifetime();
  while (library.copying().count(vid) != 0) {
    auto nap = sleepFor(std::chrono::milliseconds(100));
    co_await nap;
    if (life.expired()) co_return;
  }
  KeepJournal& journal = library.keepJournal();
  const Target target = chooseTarget(library, vid, keptExtension(sourceName));
  const std::string& file = target.file;
  KeepRecord record;
  record.part = chooseTemporary(library, file);
  record.item.vid = vid;
  record.item.sid = std::move(sid);
  record.item.name = displayText(sourceName);
  record.item.size = size;
  record.item.file = file;
  record.item.token = token;
  const std::string part = record.part;
  CopyJob job{source, library.folder + "/" + kKeepingFolder + "/" + part, library.folder + "/" + file, size,
              target.replace};
  auto recorded = [&]() -> KeepRecord* {
    for (auto& r : journal.records)
      if (r.part == part) return &r;
    return nullptr;
  };
  library.startCopying(vid, file);
  journal.records.push_back(std::move(record));

  // Each step is on disk before the next begins: the record before the copy exists, and the copy's
  // identity before it replaces anything, so a start after a crash knows which files are the app's.
  std::exception_ptr failed;
  bool madeTemporary = false;
  try {
    auto noted = journal.save();
    if (const int error = co_await noted) throw FileError(error);
    if (life.expired()) co_return;
    auto copy = background(Work::VideoCopy, [job, report] { return copyToTemporary(job, report); });
    const CopiedFile made = co_await copy;
    if (life.expired()) co_return;
    madeTemporary = true;
    if (KeepRecord* r = recorded()) {
      r->device = made.device;
      r->inode = made.inode;
      r->item.added = library.wallClock ? library.wallClock() : 0.0;
    }
    auto identified = journal.save();
    if (const int error = co_await identified) throw FileError(error);
    if (life.expired()) co_return;
    madeTemporary = false;  // placeCopy deletes it when it fails
    auto place = background(Work::VideoCopy, [job] { placeCopy(job); });
    co_await place;
  } catch (...) {
    failed = std::current_exception();
  }
  if (life.expired()) co_return;
  if (failed && madeTemporary) {
    auto discard = library.fileDeleter().remove({job.temporary});
    co_await discard;
    if (life.expired()) co_return;
  }
  // The old item may have been removed while this copy ran, its file left for the copy: with the copy
  // failed, the app's own file that no item lists is nobody's. Deleted while this vid still counts as
  // copying, so no later keep of it can have put a copy there meanwhile.
  if (failed && target.replace) {
    auto leftOver = library.fileDeleter().remove(
        {job.destination}, [&library, &file](const std::string&) { return !library.lists(file); });
    co_await leftOver;
    if (life.expired()) co_return;
  }
  library.endCopying(vid);
  if (failed) {
    std::erase_if(journal.records, [&](const KeepRecord& r) { return r.part == part; });
    spawn(forget(journal, library.lifetime()));
    // The loop passed over the old item while its vid was copying; it is its turn again.
    library.woken = true;
    std::rethrow_exception(failed);
  }

  Item item = recorded() ? recorded()->item : Item{};
  std::erase_if(library.items, [&](const Item& earlier) { return earlier.vid == vid; });
  library.items.push_back(std::move(item));
  library.save();
  library.announce();
  // The page hears of the keep only once the state file lists it: a crash after the reply loses nothing.
  auto written = library.durable();
  const int error = co_await written;
  if (life.expired()) co_return;
  library.woken = true;
  if (error != 0) {
    // The new copy has replaced the old one: the list keeps the new item, so list and folder agree, and
    // later saves try again. Its record stays, so a start lists it even if none of them lands.
    throw FileError(error);
  }
  std::erase_if(journal.records, [&](const KeepRecord& r) { return r.part == part; });
  spawn(forget(journal, library.lifetime()));
  log::info("kept video ", vid, ": ", size, " bytes");
}

}  // namespace lw
