#pragma once
// Reply bytes handed to the web process as a descriptor it reads into the page's buffer, so the bytes are
// copied once, by that read. A regular file goes as itself with the range's offset (nothing is read
// here); anything else is first moved by the kernel into a sealed memfd, whose size and content then
// cannot change under the receiver.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/page_bytes.h"

namespace lw::gtk {

class MemfdBlock final : public ByteBlock {
 public:
  // Throws std::bad_alloc when no memfd can be made.
  explicit MemfdBlock(std::size_t capacity);
  ~MemfdBlock() override;
  MemfdBlock(const MemfdBlock&) = delete;
  MemfdBlock& operator=(const MemfdBlock&) = delete;

  // Mapped on first use only: writable before sealing, read-only after. Throws std::bad_alloc.
  std::uint8_t* data() override;
  std::size_t size() const override { return size_; }
  void seal(std::size_t used) override;
  std::int64_t fill(int fd, std::int64_t offset) override;

  // A new descriptor for the receiver (the caller owns it): the file, or the sealed memfd; or -1.
  int duplicate() const;
  // Where in that descriptor the bytes start: the range's offset in the file, 0 in a memfd.
  std::int64_t offset() const { return offset_; }

 private:
  void unmap();

  int fd_ = -1;
  int file_ = -1;  // the regular file the bytes are to be read from, when handed over as itself
  std::int64_t offset_ = 0;
  std::unique_ptr<std::uint8_t[]> read_;  // the file's bytes, read only where they are wanted here
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool done_ = false;
  bool sealed_ = false;
};

// The ByteBlockMaker the app installs; null where no memfd can be made (the reply then goes as text).
std::unique_ptr<ByteBlock> makeMemfdBlock(std::size_t capacity);

}  // namespace lw::gtk
