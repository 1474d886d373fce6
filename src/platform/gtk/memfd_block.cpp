#include "memfd_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace lw::gtk {

MemfdBlock::MemfdBlock(std::size_t capacity) : size_(capacity) {
  fd_ = memfd_create("lapwarden-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::bad_alloc();
  if (capacity == 0) return;
  if (ftruncate(fd_, static_cast<off_t>(capacity)) != 0) {
    close(fd_);
    throw std::bad_alloc();
  }
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    close(fd_);
    throw std::bad_alloc();
  }
  data_ = static_cast<std::uint8_t*>(p);
  mapped_ = capacity;
}

MemfdBlock::~MemfdBlock() {
  if (data_) munmap(data_, mapped_);
  close(fd_);
}

void MemfdBlock::seal(std::size_t used) {
  if (done_) return;
  done_ = true;
  if (used > size_) used = size_;
  // The writable mapping goes first: a memfd cannot be write-sealed while one exists, and without it the
  // bytes stop counting as this process's memory.
  if (data_) munmap(data_, mapped_);
  data_ = nullptr;
  mapped_ = 0;
  if (used < size_) (void)ftruncate(fd_, static_cast<off_t>(used));
  size_ = used;
  // Sealed, so the receiver can map it knowing its size and content cannot change under it.
  sealed_ = fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (used == 0) return;
  // Read back only where the bytes are wanted here (the text form); untouched, it costs nothing.
  void* p = mmap(nullptr, used, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  mapped_ = used;
}

int MemfdBlock::duplicate() const {
  if (!sealed_) return -1;
  return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

std::unique_ptr<ByteBlock> makeMemfdBlock(std::size_t capacity) {
  try {
    return std::make_unique<MemfdBlock>(capacity);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace lw::gtk
