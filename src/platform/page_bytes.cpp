/*
 * Supplies the memory that file reads fill and hands it on as a shared block. makeByteBlock asks
 * the installed maker first and falls back to a heap vector. The default fill reads into the block
 * and seals it at the count reached, and PageBytes then shares ownership of it.
 */
#include "platform/page_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace lw {

namespace {

class HeapBlock final : public ByteBlock {
 public:
  explicit HeapBlock(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t* data() override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }
  void seal(std::size_t used) override {
    bytes_.resize(std::min(used, bytes_.size()));
    bytes_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::atomic<ByteBlockMaker> maker{nullptr};

}  // namespace

std::int64_t ByteBlock::fill(int fd, std::int64_t offset) {
  std::uint8_t* p = data();
  const std::size_t n = size();
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got =
        ::pread(fd, p + filled, n - filled, static_cast<off_t>(offset) + static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      // A failed read leaves the block unsealed, at its full capacity.
      return -1;
    }
    // End of file: with 6 bytes left for a 10-byte block, the next read gives 0 and the block is
    // sealed at 6.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  seal(filled);
  return static_cast<std::int64_t>(filled);
}

void setByteBlockMaker(ByteBlockMaker m) { maker.store(m); }

std::unique_ptr<ByteBlock> makeByteBlock(std::size_t capacity) {
  if (const ByteBlockMaker m = maker.load()) {
    // A null block falls through to the heap; an exception from the maker reaches the caller.
    if (auto block = m(capacity)) return block;
  }
  return std::make_unique<HeapBlock>(std::vector<std::uint8_t>(capacity));
}

PageBytes::PageBytes() : PageBytes(std::vector<std::uint8_t>{}) {}

PageBytes::PageBytes(std::vector<std::uint8_t> bytes)
    : block_(std::make_shared<HeapBlock>(std::move(bytes))) {}

PageBytes::PageBytes(std::unique_ptr<ByteBlock> sealed) : block_(std::move(sealed)) {}

}  // namespace lw
