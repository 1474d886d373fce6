#include "importer/logger_header.h"

#include <unicode/uchar.h>

#include <cstring>
#include <vector>

namespace lw {

namespace {

constexpr std::string_view kMarker = "<hCNF";
constexpr std::size_t kMarkerWindow = 4100;
constexpr std::size_t kRecordHead = 12;  // "<h", tag, 1 byte, length, 1 byte, ">"

// UTF-8 to code points, one U+FFFD for each maximal invalid subpart (the WHATWG and ICU rule).
std::vector<char32_t> decodeUtf8(const std::uint8_t* p, std::size_t n) {
  std::vector<char32_t> out;
  out.reserve(n);
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;  // no surrogates
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
        needed = 3;
        cp = b & 0x07;
      } else {
        out.push_back(U'\uFFFD');
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence so far is one invalid subpart; this byte starts afresh.
      out.push_back(U'\uFFFD');
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(cp);
      needed = seen = 0;
    }
  }
  if (needed != 0) out.push_back(U'\uFFFD');  // a character cut off at the end
  return out;
}

void appendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Spaces of every kind and tabs; line breaks stay.
bool isTrimmed(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string decodeTrimmed(const std::uint8_t* p, std::size_t n) {
  const auto cps = decodeUtf8(p, n);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && isTrimmed(cps[begin])) ++begin;
  while (end > begin && isTrimmed(cps[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) appendUtf8(out, cps[i]);
  return out;
}

std::int32_t readInt32LE(const std::uint8_t* p) {
  const std::uint32_t u = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                          (std::uint32_t{p[3]} << 24);
  return static_cast<std::int32_t>(u);
}

}  // namespace

std::optional<std::string> findTag(std::span<const std::uint8_t> bytes, std::string_view tag, std::size_t limit) {
  if (tag.size() != 3) return std::nullopt;
  const std::size_t size = bytes.size();
  if (size < kRecordHead) return std::nullopt;
  const char pattern[5] = {'<', 'h', tag[0], tag[1], tag[2]};
  const std::uint8_t* data = bytes.data();
  const std::size_t last = size - kRecordHead;  // the last offset a whole record head fits at
  std::size_t j = 0;
  while (j <= last) {
    // The first pattern byte is rare in logger data; memchr skips to it.
    const void* hit = std::memchr(data + j, '<', last - j + 1);
    if (!hit) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    const std::uint8_t* rec = data + at;
    j = at + 1;  // every rejection below goes on with the next offset
    if (std::memcmp(rec, pattern, sizeof pattern) != 0) continue;
    if (rec[11] != '>') continue;
    const std::int32_t declared = readInt32LE(rec + 6);
    if (declared <= 0) continue;
    // Compared as a remainder so a length near 2^31 cannot wrap the sum.
    const std::size_t length = static_cast<std::size_t>(declared);
    if (length > size - at - kRecordHead) continue;
    const std::uint8_t* value = rec + kRecordHead;
    std::size_t taken = length < limit ? length : limit;
    if (const void* zero = std::memchr(value, 0, taken)) {
      taken = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - value);
    }
    std::string text = decodeTrimmed(value, taken);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<LoggerHeader> readLoggerHeader(std::span<const std::uint8_t> bytes) {
  const std::size_t window = bytes.size() < kMarkerWindow ? bytes.size() : kMarkerWindow;
  if (window < kMarker.size()) return std::nullopt;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), window);
  if (head.find(kMarker) == std::string_view::npos) return std::nullopt;
  return LoggerHeader{
      findTag(bytes, "RCR", 64), findTag(bytes, "VEH", 64), findTag(bytes, "TRK", 32),
      findTag(bytes, "TMD", 16), findTag(bytes, "TMT", 16),
  };
}

nlohmann::json loggerHeaderJson(const LoggerHeader& header) {
  auto field = [](const std::optional<std::string>& v) -> nlohmann::json {
    if (v) return *v;
    return nullptr;
  };
  return {{"driver", field(header.driver)},
          {"vehicle", field(header.vehicle)},
          {"track", field(header.track)},
          {"date", field(header.date)},
          {"time", field(header.time)}};
}

}  // namespace lw
