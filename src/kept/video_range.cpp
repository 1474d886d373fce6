/*
 * Turns the text of an HTTP Range header and a file's size into one span of bytes, then reads that
 * span and builds the status and headers to go with it. parseVideoRange reads the text without
 * regard to limits, planVideo clamps the result to the file and the policy or refuses it, and
 * VideoStream::open keeps the accepted plan together with the descriptor, size and headers.
 * Callers then either read in blocks, with offsets counted from the start of the plan, or let
 * serveVideo fetch one whole piece into memory. The video id decoder and the base URL at the end
 * stand apart from that path.
 */
#include "kept/video_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

namespace lw {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Keeps empty parts and returns at least one, so parseVideoRange may use parts[0] unchecked.
// "-500" split at '-' gives "" and "500", which is how a suffix range is recognised.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `at` must not exceed text.size(), since the subtraction is unsigned; `lower` must already be in
// lower case.
bool sameLetters(const std::string& text, std::string::size_type at, const std::string& lower) {
  if (text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lowered(text[at + i]) != lower[i]) return false;
  return true;
}

// Every occurrence of `lower` (given in lower case) taken out, whatever its case.
std::string removeAll(std::string text, const std::string& lower) {
  // After an erase `at` stays put, because the text that closed up may begin with another
  // occurrence.
  for (std::string::size_type at = 0; at < text.size();) {
    if (sameLetters(text, at, lower))
      text.erase(at, lower.size());
    else
      ++at;
  }
  return text;
}

// An HTTP token: the characters a range unit is made of.
bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int64_t> parseRangeInteger(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  // Accumulated negatively, so the most negative value fits too.
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    // Each step is value * 10 - digit: "12" goes 0, -1, -12 and is negated at the end.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (negative) return value;
  // Without a minus sign, 9223372036854775808 accumulates to the minimum, whose negation does not
  // fit 64 bits.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::optional<std::string> videoRangeSet(const std::string& range) {
  const auto equals = range.find('=');
  if (equals != std::string::npos) {
    const std::string unit = trimmed(range.substr(0, equals));
    // In "0-5, bytes=7-9" the text before '=' holds a comma and a space, so it is no unit and the
    // whole text is read as ranges below.
    if (isToken(unit)) {
      // The length is tested too because sameLetters compares only a prefix.
      if (unit.size() != 5 || !sameLetters(unit, 0, "bytes")) return std::nullopt;
      return removeAll(range.substr(equals + 1), "bytes=");
    }
  }
  // No unit in front: read what is there as byte ranges.
  return removeAll(range, "bytes=");
}

RangeAsked parseVideoRange(const std::string& range, std::int64_t size) {
  const std::int64_t last = size - 1;
  const auto set = videoRangeSet(range);
  if (!set) return {0, last};
  std::vector<std::string> pieces;
  // List elements may carry whitespace around their commas; blank ones count as absent.
  for (auto& piece : split(*set, ','))
    if (auto element = trimmed(piece); !element.empty()) pieces.push_back(std::move(element));
  // "bytes=" with nothing after it asks for the whole file, yet planVideo still counts it as a
  // Range, so the answer is a 206.
  if (pieces.empty()) return {0, last};

  // Later ranges are ignored.
  const auto parts = split(pieces.front(), '-');
  if (const auto a = parseRangeInteger(trimmed(parts[0]))) {
    RangeAsked asked{*a, last};
    // An open end falls back to the last byte: "200-" on 1000 bytes gives 200 to 999.
    if (parts.size() > 1) asked.end = parseRangeInteger(trimmed(parts[1])).value_or(last);
    return asked;
  }
  // A suffix range such as "-500": the last b bytes. Its number is read as it stands, untrimmed.
  if (parts.size() < 2) return {0, last};
  const auto b = parseRangeInteger(parts[1]);
  if (!b) return {0, last};
  std::int64_t first = 0;
  if (__builtin_sub_overflow(size, *b, &first)) first = kMax;
  // On 1000 bytes, "-500" starts at 500 and "-5000" is raised from -4000 to 0. "-0" starts at
  // 1000, which planVideo refuses.
  return {std::max<std::int64_t>(first, 0), last};
}

std::optional<VideoPlan> planVideo(std::int64_t size, const std::optional<std::string>& range,
                                   RangePolicy policy) {
  if (size <= 0) return std::nullopt;
  const std::int64_t last = size - 1;
  // A Range in another unit is ignored altogether.
  const bool hadRange = range && videoRangeSet(*range);
  RangeAsked asked = hadRange ? parseVideoRange(*range, size) : RangeAsked{0, last};
  std::int64_t end = std::min(asked.end, last);
  if (policy == RangePolicy::piece) {
    // The room left is tested before adding, since the start has not yet been checked against the
    // size and the sum could overflow. From 0 the cap is 4194303, which makes exactly kVideoPiece
    // bytes.
    const std::int64_t cap = asked.first > kMax - (kVideoPiece - 1) ? kMax : asked.first + (kVideoPiece - 1);
    end = std::min(end, cap);
  }
  if (asked.first >= size || asked.first < 0) return std::nullopt;
  // A reversed range (bytes=500-100) fails like an unsatisfiable one.
  if (end < asked.first) return std::nullopt;
  return VideoPlan{asked.first, end - asked.first + 1, hadRange};
}

int videoStatus(const VideoPlan& plan, std::int64_t bodyLength, std::int64_t size) {
  if (plan.hadRange) return 206;
  // Under the piece policy a 10000000-byte file asked for without a Range sends 4194304 bytes,
  // hence 206.
  return bodyLength == size ? 200 : 206;
}

std::string videoContentType(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  const auto slash = fileName.rfind('/');
  std::string extension;
  // A dot before the last slash belongs to a directory name, not to an extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    extension = fileName.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension == "mov") return "video/quicktime";
  if (extension == "mkv") return "video/x-matroska";
  return "video/mp4";
}

VideoHeaders videoHeaders(const std::string& fileName, std::int64_t first, std::int64_t bodyLength,
                          std::int64_t size) {
  return {
      {"Content-Type", videoContentType(fileName)},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", std::to_string(bodyLength)},
      {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + bodyLength - 1) +
                            "/" + std::to_string(size)},
      {"Cache-Control", "no-store"},
  };
}

std::optional<VideoStream> VideoStream::open(const std::string& path, const std::optional<std::string>& range,
                                             RangePolicy policy) {
  // The stream owns the descriptor from here on, so each early return closes it through the
  // destructor.
  VideoStream stream;
  stream.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (stream.fd_ < 0) return std::nullopt;
  struct stat info {};
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is replaced. A directory can be opened read-only too, and is turned away here.
  if (::fstat(stream.fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  stream.size_ = static_cast<std::int64_t>(info.st_size);
  const auto plan = planVideo(stream.size_, range, policy);
  if (!plan) return std::nullopt;
  stream.plan_ = *plan;
  stream.headers_ = videoHeaders(path, plan->first, plan->length, stream.size_);
  return stream;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
VideoStream::VideoStream(VideoStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      plan_(other.plan_),
      headers_(std::move(other.headers_)) {}

VideoStream& VideoStream::operator=(VideoStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    plan_ = other.plan_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

VideoStream::~VideoStream() {
  if (fd_ >= 0) ::close(fd_);  // errors ignored: the file was only read
}

std::string VideoStream::read(std::int64_t offset, std::int64_t max) const {
  if (fd_ < 0 || offset < 0 || offset >= plan_.length || max <= 0) return {};
  // With a plan of 500 bytes from 500, offset 400 and max 300 give 100 bytes, read from file
  // position 900.
  const std::int64_t want = std::min(max, plan_.length - offset);
  std::string bytes(static_cast<std::size_t>(want), '\0');
  std::int64_t done = 0;
  while (done < want) {
    // pread may return fewer bytes than asked, hence the loop; it takes its position explicitly
    // and leaves the descriptor's own offset alone.
    const ssize_t n = ::pread(fd_, bytes.data() + done, static_cast<std::size_t>(want - done),
                              static_cast<off_t>(plan_.first + offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Bytes already read in this call are dropped, so an error never looks like a short block.
    if (n < 0) return {};
    if (n == 0) break;  // the file shrank under us
    done += n;
  }
  bytes.resize(static_cast<std::size_t>(done));
  return bytes;
}

std::optional<VideoReply> serveVideo(const std::string& path, const std::optional<std::string>& range) {
  auto stream = VideoStream::open(path, range, RangePolicy::piece);
  if (!stream) return std::nullopt;
  VideoReply reply;
  // A read error gives an empty body; the headers then tell the truth about it.
  reply.body = stream->read(0, stream->plan().length);
  // Status and headers are rebuilt from the bytes actually read, because the file may have shrunk
  // since the stream's own headers were made.
  const auto length = static_cast<std::int64_t>(reply.body.size());
  reply.status = videoStatus(stream->plan(), length, stream->size());
  reply.headers = videoHeaders(path, stream->plan().first, length, stream->size());
  return reply;
}

std::string videoIdFromPath(const std::string& path) {
  const auto slash = path.rfind('/');
  // The path is cut before decoding, so an encoded slash stays inside the id: "/v/a%2Fb" gives
  // "a/b".
  const std::string component = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string vid;
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c == '%') {
      if (i + 2 >= component.size()) return {};
      const int high = hexValue(component[i + 1]);
      const int low = hexValue(component[i + 2]);
      if (high < 0 || low < 0) return {};
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Checked after decoding, so "%00" is refused like a raw NUL.
    if (c == '\0') return {};
    vid.push_back(c);
  }
  return vid;
}

namespace {
std::string& videoBase() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static std::string base = "lwvideo://v/";
  return base;
}
}  // namespace

const std::string& videoBaseURL() { return videoBase(); }
// Replaces the string in place: a reference obtained earlier from videoBaseURL sees the new value.
void setVideoBaseURL(std::string base) { videoBase() = std::move(base); }

}  // namespace lw
