#pragma once
// Reply bytes in a memfd: a read fills the shared mapping, sealing shrinks it to what was read and
// seals it, and the web process maps the same memory. No copy in the UI process.
#include <cstddef>
#include <memory>

#include "bridge/page_bytes.h"

namespace lw::gtk {

class MemfdBlock final : public ByteBlock {
 public:
  // Throws std::bad_alloc when no memfd can be made or mapped.
  explicit MemfdBlock(std::size_t capacity);
  ~MemfdBlock() override;
  MemfdBlock(const MemfdBlock&) = delete;
  MemfdBlock& operator=(const MemfdBlock&) = delete;

  std::uint8_t* data() override { return data_; }
  std::size_t size() const override { return size_; }
  void seal(std::size_t used) override;

  // A new descriptor of the sealed memfd for the receiver (the caller owns it), or -1.
  int duplicate() const;

 private:
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool done_ = false;
  bool sealed_ = false;
};

// The ByteBlockMaker the app installs; null where no memfd can be made (the reply then goes as text).
std::unique_ptr<ByteBlock> makeMemfdBlock(std::size_t capacity);

}  // namespace lw::gtk
