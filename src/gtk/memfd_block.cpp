#include "memfd_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "support/log.h"

namespace lw::gtk {

MemfdBlock::MemfdBlock(std::size_t capacity) : size_(capacity) {
  fd_ = memfd_create("lapwarden-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::bad_alloc();
}

MemfdBlock::~MemfdBlock() {
  unmap();
  close(fd_);
  if (file_ >= 0) close(file_);
}

void MemfdBlock::unmap() {
  if (mapped_ > 0) munmap(data_, mapped_);
  if (mapped_ > 0 || !read_) data_ = nullptr;
  mapped_ = 0;
}

std::uint8_t* MemfdBlock::data() {
  if (data_ || size_ == 0) return data_;
  if (file_ >= 0) {
    // The text form of a range handed over as the file: read here after all.
    read_.reset(new std::uint8_t[size_]);
    std::size_t filled = 0;
    while (filled < size_) {
      const ssize_t got =
          pread(file_, read_.get() + filled, size_ - filled, static_cast<off_t>(offset_ + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    size_ = filled;
    data_ = read_.get();
    return data_;
  }
  void* p = MAP_FAILED;
  if (!done_) {
    if (ftruncate(fd_, static_cast<off_t>(size_)) == 0)
      p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  } else {
    // Read back only where the bytes are wanted here (the text form).
    p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  mapped_ = size_;
  return data_;
}

std::int64_t MemfdBlock::fill(int fd, std::int64_t offset) {
  if (done_ || data_) return ByteBlock::fill(fd, offset);
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file goes as itself: the receiver reads the range straight into the page's buffer.
    const std::int64_t left = st.st_size > offset ? st.st_size - offset : 0;
    if (left > 0) {
      file_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (file_ < 0) return -1;
      offset_ = offset;
      if (static_cast<std::uint64_t>(left) < size_) size_ = static_cast<std::size_t>(left);
      done_ = true;
      return static_cast<std::int64_t>(size_);
    }
  }
  // The kernel moves the file's pages into the memfd; they never pass through this process.
  std::size_t filled = 0;
  off_t at = static_cast<off_t>(offset);
  while (filled < size_) {
    const ssize_t got = sendfile(fd_, fd, &at, size_ - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A file the kernel cannot send from (a pipe, some devices): read it the plain way.
      if (filled == 0 && (errno == EINVAL || errno == ENOSYS)) return ByteBlock::fill(fd, offset);
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  seal(filled);
  return static_cast<std::int64_t>(filled);
}

void MemfdBlock::seal(std::size_t used) {
  if (done_) return;
  done_ = true;
  if (used > size_) used = size_;
  // The writable mapping goes first: a memfd cannot be write-sealed while one exists, and without it the
  // bytes stop counting as this process's memory.
  unmap();
  (void)ftruncate(fd_, static_cast<off_t>(used));
  size_ = used;
  // Sealed, so the receiver can map it knowing its size and content cannot change under it.
  sealed_ = fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}

int MemfdBlock::duplicate() const {
  if (file_ >= 0) return fcntl(file_, F_DUPFD_CLOEXEC, 0);
  if (!sealed_) return -1;
  return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

std::unique_ptr<ByteBlock> makeMemfdBlock(std::size_t capacity) {
  try {
    return std::make_unique<MemfdBlock>(capacity);
  } catch (const std::bad_alloc&) {
    log::caught(log::Level::debug, "making a shared-memory block");
    return nullptr;
  }
}

}  // namespace lw::gtk
