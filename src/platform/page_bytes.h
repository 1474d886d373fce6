#pragma once
// Bytes on their way to the page. The platform may supply the memory they are read into (on Linux a
// sealed memfd that the web process maps), so a read fills what is handed over, with no copy between
// and no second job holding the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lw {

class ByteBlock {
 public:
  virtual ~ByteBlock() = default;
  // Writable until sealed; capacity bytes before, the kept bytes after.
  virtual std::uint8_t* data() = 0;
  virtual std::size_t size() const = 0;
  // Keeps the first `used` bytes (at most the capacity); nothing changes them afterwards.
  virtual void seal(std::size_t used) = 0;
  // Fills the block with up to size() bytes of the file `fd` from `offset` (fewer only where the file
  // ends) and seals it at what was read; returns the count, or -1 with errno set. The default reads into
  // data(); a block the kernel can fill by itself may skip mapping its memory here at all.
  virtual std::int64_t fill(int fd, std::int64_t offset);
};

// Makes a block of `capacity` bytes; safe on any thread; throws std::bad_alloc when it cannot.
using ByteBlockMaker = std::unique_ptr<ByteBlock> (*)(std::size_t capacity);
// Installed once at start-up, before any background work; without one, blocks are plain heap memory.
void setByteBlockMaker(ByteBlockMaker maker);
std::unique_ptr<ByteBlock> makeByteBlock(std::size_t capacity);

// A sealed block, shared by the replies that hold it.
class PageBytes {
 public:
  PageBytes();
  explicit PageBytes(std::vector<std::uint8_t> bytes);
  explicit PageBytes(std::unique_ptr<ByteBlock> sealed);

  std::span<const std::uint8_t> view() const { return {block_->data(), block_->size()}; }
  std::size_t size() const { return block_->size(); }
  std::vector<std::uint8_t> copy() const { return {view().begin(), view().end()}; }
  ByteBlock& block() const { return *block_; }

 private:
  std::shared_ptr<ByteBlock> block_;
};

}  // namespace lw
