#pragma once
// Serving a kept video's bytes by HTTP Range: one set of rules for the scheme handler (fetch) and the
// loopback endpoint (media elements).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw {

// The largest answer the scheme handler gives; a media element asks for the rest by range.
inline constexpr std::int64_t kVideoPiece = 4194304;

enum class RangePolicy {
  // Every answer holds at most kVideoPiece bytes, held in memory.
  piece,
  // Without Range: 200 and the whole file; with Range: 206 up to the end of the range. WebKitGTK's media
  // player takes a 206's Content-Length as the size of the rest of the file, so capped answers stop it.
  toRangeEnd,
};

enum class VideoFailure {
  fileDoesNotExist,  // no kept item with that vid, or its file is gone
  cannotOpenFile,    // unreadable, empty, or the range starts at or after the end (or is reversed)
};

using VideoHeaders = std::vector<std::pair<std::string, std::string>>;

// Which bytes one request gets, before anything is read.
struct VideoPlan {
  std::int64_t first = 0;
  std::int64_t length = 0;  // bytes to send: end - first + 1
  bool hadRange = false;
};

// The byte ranges a Range text asks for, with its unit taken off; nothing when it names another unit
// than bytes (such a Range is ignored, as HTTP allows). The unit is compared case-insensitively.
std::optional<std::string> videoRangeSet(const std::string& range);

// The first and last (inclusive) byte a Range text asks for on a file of `size` (> 0) bytes, uncapped:
// "bytes=" removed everywhere (any case), the first non-empty comma piece only, suffix ranges from the
// end. A Range in another unit asks for the whole file.
struct RangeAsked {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
RangeAsked parseVideoRange(const std::string& range, std::int64_t size);

// A decimal integer with an optional sign that fits 64 bits; nothing for anything else (also "").
std::optional<std::int64_t> parseRangeInteger(const std::string& text);

// The plan for a file of `size` bytes; nothing when the answer is a failure (cannotOpenFile).
std::optional<VideoPlan> planVideo(std::int64_t size, const std::optional<std::string>& range,
                                   RangePolicy policy);

// 206 whenever a Range in bytes was given; without one, 200 when the body holds the whole file.
int videoStatus(const VideoPlan& plan, std::int64_t bodyLength, std::int64_t size);

// "Content-Type", "Accept-Ranges", "Content-Length", "Content-Range", "Cache-Control", in that order.
VideoHeaders videoHeaders(const std::string& fileName, std::int64_t first, std::int64_t bodyLength,
                          std::int64_t size);
std::string videoContentType(const std::string& fileName);

struct VideoReply {
  int status = 200;
  VideoHeaders headers;
  std::string body;
};

// Reads the piece for one scheme request (piece policy). Blocking file I/O: run it off the main loop.
std::optional<VideoReply> serveVideo(const std::string& path, const std::optional<std::string>& range);

// An open kept file with its plan, for answers streamed in blocks. Owns the descriptor.
class VideoStream {
 public:
  // Opens `path` and plans the answer; nothing when the answer is a failure (cannotOpenFile).
  // Blocking file I/O: run it off the main loop.
  static std::optional<VideoStream> open(const std::string& path, const std::optional<std::string>& range,
                                         RangePolicy policy);
  VideoStream(VideoStream&& other) noexcept;
  VideoStream& operator=(VideoStream&& other) noexcept;
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;
  ~VideoStream();

  const VideoPlan& plan() const { return plan_; }
  std::int64_t size() const { return size_; }
  int status() const { return videoStatus(plan_, plan_.length, size_); }
  const VideoHeaders& headers() const { return headers_; }
  // Reads up to `max` bytes at `offset` within the plan (0 = plan().first); empty at the end of the plan
  // or on a read error. Blocking: off the main loop. Safe to call from one thread at a time.
  std::string read(std::int64_t offset, std::int64_t max) const;

 private:
  VideoStream() = default;
  int fd_ = -1;
  std::int64_t size_ = 0;
  VideoPlan plan_;
  VideoHeaders headers_;
};

// The last path component of a request path, percent-decoded; "" when there is none or it does not
// decode to text without NUL bytes.
std::string videoIdFromPath(const std::string& path);

// What the page puts in front of a kept video's id to play it (the page shim's __LW_VIDEO_BASE).
// "lwvideo://v/" until the platform installs its media endpoint.
const std::string& videoBaseURL();
void setVideoBaseURL(std::string base);

}  // namespace lw
