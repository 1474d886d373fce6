#include "kept/chunk_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/main_loop.h"

namespace lw {

struct ChunkBody::OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { ::close(fd); }  // closing errors change nothing about what was read
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

namespace {

// Reads up to `want` bytes at `at`: the count read (fewer only at the end of the file), or nothing.
std::optional<std::size_t> readAt(int fd, std::int64_t at, std::uint8_t* into, std::size_t want) {
  std::size_t filled = 0;
  while (filled < want) {
    const ssize_t got =
        ::pread(fd, into + filled, want - filled, static_cast<off_t>(at + static_cast<std::int64_t>(filled)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

ChunkBody::ChunkBody(std::string path, std::int64_t offset, std::int64_t length,
                     std::function<bool()> current)
    : path_(std::move(path)),
      offset_(std::max<std::int64_t>(offset, 0)),
      length_(std::max<std::int64_t>(length, 0)),
      current_(std::move(current)) {}

std::shared_ptr<ChunkBody> ChunkBody::read(std::string path, std::int64_t offset, std::int64_t length,
                                           std::function<bool()> current) {
  auto body = std::make_shared<ChunkBody>(std::move(path), offset, length, std::move(current));
  body->pump();
  return body;
}

ChunkBody::FirstBytes::~FirstBytes() { body_.waiter_ = nullptr; }

std::size_t ChunkBody::pieceCount() const {
  return static_cast<std::size_t>((length_ + static_cast<std::int64_t>(kPiece) - 1) /
                                  static_cast<std::int64_t>(kPiece));
}

std::size_t ChunkBody::pieceSize(std::size_t index) const {
  const std::int64_t start = static_cast<std::int64_t>(index) * static_cast<std::int64_t>(kPiece);
  return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kPiece), length_ - start));
}

bool ChunkBody::stillThePathsFile() const {
  if (!file_ || failure_ != Failure::none) return false;
  struct stat named {};
  struct stat reading {};
  return ::stat(path_.c_str(), &named) == 0 && ::fstat(file_->fd, &reading) == 0 &&
         named.st_dev == reading.st_dev && named.st_ino == reading.st_ino &&
         named.st_size >= offset_ + length_;
}

bool ChunkBody::hasReadable() const { return readIndex_ >= pieceCount() || pieces_.count(readIndex_) != 0; }

// Pieces let go of by earlier bodies, for the next chunk's. A fresh piece is fresh pages: the kernel
// zero-fills each one as the first read touches it, which costs about as much system time as the whole
// chunk's read. Per thread, so a body ending anywhere never shares it.
std::vector<std::shared_ptr<std::uint8_t[]>>& sparePieces() {
  thread_local std::vector<std::shared_ptr<std::uint8_t[]>> pool;
  return pool;
}

ChunkBody::~ChunkBody() {
  auto& pool = sparePieces();
  for (auto& bytes : spare_) {
    if (pool.size() >= kPiecesInMemory) break;
    if (bytes.use_count() == 1) pool.push_back(std::move(bytes));
  }
}

std::shared_ptr<std::uint8_t[]> ChunkBody::buffer() {
  for (auto* from : {&spare_, &sparePieces()}) {
    if (from->empty()) continue;
    auto bytes = std::move(from->back());
    from->pop_back();
    return bytes;
  }
  // Not zero-filled: every byte the body hands out was read into it first.
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[kPiece]);
}

void ChunkBody::pump() {
  if (failure_ != Failure::none) return;
  // The first read opens the file and checks that it holds the whole chunk; the rest wait for it.
  if (!file_ && (opening_ || nextToRead_ > 0)) return;
  while (nextToRead_ < pieceCount() && inFlight_ + pieces_.size() < kPiecesInMemory) {
    const std::size_t index = nextToRead_++;
    ++inFlight_;
    const bool opens = !file_;
    opening_ = opening_ || opens;
    const std::int64_t at = offset_ + static_cast<std::int64_t>(index) * static_cast<std::int64_t>(kPiece);
    mainLoop().runInBackground(
        Work::UploadRead, [self = weak_from_this(), generation = generation_, index, at,
                           want = pieceSize(index), end = offset_ + length_, file = file_, opens,
                           path = opens ? path_ : std::string(), bytes = buffer()]() mutable {
          std::optional<std::size_t> got;
          bool readable = true;
          if (opens) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) file = std::make_shared<OpenFile>(fd);
            // A file shorter than the chunk's end changed under the upload: none of it is sent.
            struct stat info {};
            readable = file && ::fstat(file->fd, &info) == 0 && info.st_size >= end;
          }
          if (readable) got = readAt(file->fd, at, bytes.get(), want);
          mainLoop().post(
              [self, generation, index, file = std::move(file), bytes = std::move(bytes), got]() mutable {
                if (auto body = self.lock())
                  body->landed(generation, index, std::move(file), std::move(bytes), got);
              });
        });
    if (opens) return;
  }
}

void ChunkBody::landed(int generation, std::size_t index, std::shared_ptr<OpenFile> file,
                       std::shared_ptr<std::uint8_t[]> bytes, std::optional<std::size_t> got) {
  const auto keep = shared_from_this();  // telling may end the frame that holds this body
  if (!file_) {
    opening_ = false;
    file_ = std::move(file);
  }
  if (generation != generation_) {  // read before a rewind
    spare_.push_back(std::move(bytes));
    pump();
    return;
  }
  --inFlight_;
  if (failure_ != Failure::none) return;
  if (!got || *got != pieceSize(index)) return fail(Failure::unreadable);
  if (current_ && !current_()) return fail(Failure::superseded);
  pieces_[index] = Piece{std::move(bytes), *got};
  pump();
  tell();
}

void ChunkBody::fail(Failure why) {
  failure_ = why;
  pieces_.clear();
  spare_.clear();
  tell();
}

void ChunkBody::tell() {
  const bool first = failure_ != Failure::none || hasReadable();
  const auto waiter = first ? std::exchange(waiter_, nullptr) : std::coroutine_handle<>();
  const auto notify = whenReady;  // a copy: the call may set another
  if (notify) notify();
  if (waiter) waiter.resume();
}

std::optional<std::span<const std::uint8_t>> ChunkBody::ready() {
  if (failure_ != Failure::none) return std::nullopt;
  const auto it = pieces_.find(readIndex_);
  if (it == pieces_.end()) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(it->second.bytes.get() + readWithin_, it->second.size - readWithin_);
}

void ChunkBody::advance(std::size_t count) {
  while (count > 0) {
    const auto it = pieces_.find(readIndex_);
    if (it == pieces_.end()) break;
    const std::size_t step = std::min(count, it->second.size - readWithin_);
    readWithin_ += step;
    count -= step;
    if (readWithin_ == it->second.size) {
      spare_.push_back(std::move(it->second.bytes));
      pieces_.erase(it);
      ++readIndex_;
      readWithin_ = 0;
    }
  }
  pump();
}

void ChunkBody::rewind() {
  ++generation_;
  for (auto& [index, piece] : pieces_) spare_.push_back(std::move(piece.bytes));
  pieces_.clear();
  readIndex_ = 0;
  readWithin_ = 0;
  nextToRead_ = 0;
  inFlight_ = 0;
  pump();
}

}  // namespace lw
