#pragma once
// An upload chunk as a request body: the bytes [offset, offset + length) of a kept video's file, read
// on the upload reader while the request sends them. A few pieces are in memory rather than the whole
// chunk, the first bytes go out as soon as they are read, and the reader works on the next piece while
// the network takes the last one (which is then still in the processor's cache).
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace lw {

class ChunkBody final : public RequestBody, public std::enable_shared_from_this<ChunkBody> {
 public:
  enum class Failure {
    none,
    unreadable,  // the file could not be opened or read, or holds fewer bytes than the chunk
    superseded,  // `current` said no: what is read now may no longer be this upload's
  };
  static constexpr std::size_t kPiece = 512 * 1024;
  static constexpr std::size_t kPiecesInMemory = 4;

  // Starts reading at once. `current` is asked on the main loop as each piece arrives, before any of
  // its bytes can be sent.
  static std::shared_ptr<ChunkBody> read(std::string path, std::int64_t offset, std::int64_t length,
                                         std::function<bool()> current);

  std::int64_t size() const override { return length_; }
  std::optional<std::span<const std::uint8_t>> ready() override;
  void advance(std::size_t count) override;
  void rewind() override;

  Failure failure() const { return failure_; }
  // The path still names the file this body reads, which still holds the whole chunk: a body read
  // ahead may stand for a fresh read of the path now. (One stat, on the calling thread.)
  bool stillThePathsFile() const;

  // Awaitable (named, in the awaiting frame): resumes once the first bytes are ready or the body failed.
  class FirstBytes {
   public:
    explicit FirstBytes(ChunkBody& body) : body_(body) {}
    ~FirstBytes();
    FirstBytes(const FirstBytes&) = delete;
    FirstBytes& operator=(const FirstBytes&) = delete;
    bool await_ready() const { return body_.failure_ != Failure::none || body_.hasReadable(); }
    void await_suspend(std::coroutine_handle<> handle) { body_.waiter_ = handle; }
    void await_resume() const {}

   private:
    ChunkBody& body_;
  };
  FirstBytes firstBytes() { return FirstBytes(*this); }

  struct OpenFile;  // the file, shared with the reads in flight
  struct Piece {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };

  ChunkBody(std::string path, std::int64_t offset, std::int64_t length, std::function<bool()> current);
  ~ChunkBody() override;

 private:
  std::size_t pieceCount() const;
  std::size_t pieceSize(std::size_t index) const;
  bool hasReadable() const;
  std::shared_ptr<std::uint8_t[]> buffer();
  void pump();
  void landed(int generation, std::size_t index, std::shared_ptr<OpenFile> file,
              std::shared_ptr<std::uint8_t[]> bytes, std::optional<std::size_t> got);
  void fail(Failure why);
  void tell();

  std::string path_;
  std::int64_t offset_;
  std::int64_t length_;
  std::function<bool()> current_;
  Failure failure_ = Failure::none;
  std::shared_ptr<OpenFile> file_;  // null until the first read opened it
  bool opening_ = false;
  int generation_ = 0;  // a rewind makes the reads in flight stale
  std::size_t nextToRead_ = 0;
  std::size_t inFlight_ = 0;
  std::map<std::size_t, Piece> pieces_;  // read, not yet wholly taken, by index
  std::size_t readIndex_ = 0;            // the piece at the read position
  std::size_t readWithin_ = 0;
  std::vector<std::shared_ptr<std::uint8_t[]>> spare_;
  std::coroutine_handle<> waiter_;
};

}  // namespace lw
