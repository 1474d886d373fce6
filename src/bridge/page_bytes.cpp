/*
 * Supplies the memory blocks that carry bytes to the page, from the platform's maker when one is
 * set and from the heap otherwise.
 */
#include "bridge/page_bytes.h"

#include <algorithm>
#include <atomic>

namespace lw {

namespace {

class HeapBlock final : public ByteBlock {
 public:
  explicit HeapBlock(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t* data() override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }
  void seal(std::size_t used) override {
    // Sealing can shorten a block but not lengthen it. Shrinking may move the bytes, so a pointer
    // from data() must be fetched again afterwards.
    bytes_.resize(std::min(used, bytes_.size()));
    bytes_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::atomic<ByteBlockMaker> maker{nullptr};

}  // namespace

void setByteBlockMaker(ByteBlockMaker m) { maker.store(m); }

std::unique_ptr<ByteBlock> makeByteBlock(std::size_t capacity) {
  if (const ByteBlockMaker m = maker.load()) {
    // A maker that returns null falls through to the heap block.
    if (auto block = m(capacity)) return block;
  }
  return std::make_unique<HeapBlock>(std::vector<std::uint8_t>(capacity));
}

PageBytes::PageBytes() : PageBytes(std::vector<std::uint8_t>{}) {}

PageBytes::PageBytes(std::vector<std::uint8_t> bytes)
    : block_(std::make_shared<HeapBlock>(std::move(bytes))) {}

PageBytes::PageBytes(std::unique_ptr<ByteBlock> sealed) : block_(std::move(sealed)) {}

}  // namespace lw
