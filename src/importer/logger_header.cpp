#include "importer/logger_header.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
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

using Wanted = detail::WantedField;

// The value of the record whose "<h" and tag begin at `rec`, if the record is usable. `remaining` counts
// the file's bytes from `rec` to its end; the record's head and taken value bytes are in memory.
std::optional<std::string> usableValue(const std::uint8_t* rec, std::uint64_t remaining, std::size_t limit) {
  if (rec[11] != '>') return std::nullopt;
  const std::int32_t declared = readInt32LE(rec + 6);
  if (declared <= 0) return std::nullopt;
  // Compared as a remainder so a length near 2^31 cannot wrap the sum.
  const auto length = static_cast<std::size_t>(declared);
  if (length > remaining - kRecordHead) return std::nullopt;
  const std::uint8_t* value = rec + kRecordHead;
  std::size_t taken = length < limit ? length : limit;
  if (const void* zero = std::memchr(value, 0, taken)) {
    taken = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - value);
  }
  std::string text = decodeTrimmed(value, taken);
  if (text.empty()) return std::nullopt;
  return text;
}

// One forward pass over the record starts in [from, to) of `data` serves every wanted field: at each
// offset at most one tag can match, so each field still gets its first usable record, exactly as a
// scan of its own would find it. `remaining` counts the file's bytes from data[0] to its end; every
// start in the range has its record head and the value bytes a field may take in memory.
void scanStarts(const std::uint8_t* data, std::uint64_t remaining, std::span<Wanted> wanted, std::size_t from,
                std::size_t to) {
  std::size_t open = 0;
  for (const auto& w : wanted) open += w.value ? 0 : 1;
  std::size_t j = from;
  while (j < to && open > 0) {
    // The first pattern byte is rare in logger data; memchr skips to it.
    const void* hit = std::memchr(data + j, '<', to - j);
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    j = at + 1;  // a rejected record goes on with the next offset
    if (data[at + 1] != 'h') continue;
    for (auto& w : wanted) {
      if (w.value || std::memcmp(data + at + 2, w.tag.data(), 3) != 0) continue;
      w.value = usableValue(data + at, remaining - at, w.limit);
      if (w.value) --open;
      break;
    }
  }
}

void scanStarts(std::span<const std::uint8_t> bytes, std::span<Wanted> wanted, std::size_t from,
                std::size_t to) {
  scanStarts(bytes.data(), bytes.size(), wanted, from, to);
}

void findTags(std::span<const std::uint8_t> bytes, std::span<Wanted> wanted) {
  if (bytes.size() < kRecordHead) return;
  const std::size_t starts = bytes.size() - kRecordHead + 1;  // a whole record head fits at each
  // A logger writes its records at the start, so the front alone usually settles every field.
  constexpr std::size_t kFront = 4 << 20;
  scanStarts(bytes, wanted, 0, std::min(starts, kFront));
  if (starts <= kFront || std::all_of(wanted.begin(), wanted.end(), [](const Wanted& w) { return w.value; }))
    return;

  // A field missing from the front means a search to the end of a possibly large file: the rest is
  // split among threads, each looking for the fields still open; for each field the earliest region
  // that found it wins, which is what one scan from the front would have found.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t rest = starts - kFront;
  const std::size_t regions = std::min(threads, (rest + kFront - 1) / kFront);
  const std::size_t step = (rest + regions - 1) / regions;
  std::vector<std::vector<Wanted>> found(regions, std::vector<Wanted>(wanted.begin(), wanted.end()));
  {
    std::vector<std::future<void>> scans;
    for (std::size_t r = 1; r < regions; ++r) {
      const std::size_t from = kFront + r * step;
      const std::size_t to = std::min(starts, from + step);
      scans.push_back(std::async(std::launch::async,
                                 [&bytes, &found, r, from, to] { scanStarts(bytes, found[r], from, to); }));
    }
    scanStarts(bytes, found[0], kFront, std::min(starts, kFront + step));
    for (auto& s : scans) s.get();
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    for (std::size_t r = 0; r < regions && !wanted[i].value; ++r)
      wanted[i].value = std::move(found[r][i].value);
  }
}

}  // namespace

std::optional<std::string> findTag(std::span<const std::uint8_t> bytes, std::string_view tag,
                                   std::size_t limit) {
  if (tag.size() != 3) return std::nullopt;
  Wanted one[] = {{tag, limit, std::nullopt}};
  findTags(bytes, one);
  return std::move(one[0].value);
}

std::optional<LoggerHeader> readLoggerHeader(std::span<const std::uint8_t> bytes) {
  const std::size_t window = bytes.size() < kMarkerWindow ? bytes.size() : kMarkerWindow;
  if (window < kMarker.size()) return std::nullopt;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), window);
  if (head.find(kMarker) == std::string_view::npos) return std::nullopt;
  Wanted fields[] = {
      {"RCR", 64, std::nullopt}, {"VEH", 64, std::nullopt}, {"TRK", 32, std::nullopt},
      {"TMD", 16, std::nullopt}, {"TMT", 16, std::nullopt},
  };
  findTags(bytes, fields);
  return LoggerHeader{std::move(fields[0].value), std::move(fields[1].value), std::move(fields[2].value),
                      std::move(fields[3].value), std::move(fields[4].value)};
}

namespace {
// Bytes one record start needs in memory: its head and the most value bytes any field takes.
constexpr std::size_t kStartSpan = kRecordHead + 64;
}  // namespace

LoggerHeaderReader::LoggerHeaderReader(std::uint64_t length)
    : length_(length),
      starts_(length >= kRecordHead ? length - kRecordHead + 1 : 0),
      wanted_{{{"RCR", 64, std::nullopt},
               {"VEH", 64, std::nullopt},
               {"TRK", 32, std::nullopt},
               {"TMD", 16, std::nullopt},
               {"TMT", 16, std::nullopt}}} {
  head_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMarkerWindow)));
}

bool LoggerHeaderReader::settled() const {
  return std::all_of(wanted_.begin(), wanted_.end(), [](const Wanted& w) { return w.value.has_value(); });
}

// Starts from `base` whose bytes all lie in [base, base + len), given what has been fed so far.
std::size_t LoggerHeaderReader::examinable(std::uint64_t base, std::size_t len) const {
  const std::uint64_t end = base + len;
  // At the end of the file a record's bytes are bounded by the file itself.
  std::uint64_t last = end == fed_ && fed_ >= length_ ? end : (end >= kStartSpan ? end - kStartSpan + 1 : 0);
  last = std::min(last, starts_);
  return last > base ? static_cast<std::size_t>(last - base) : 0;
}

void LoggerHeaderReader::scan(const std::uint8_t* data, std::uint64_t base, std::size_t count) {
  if (count > 0 && !noMarker_) scanStarts(data, length_ - base, wanted_, 0, count);
}

void LoggerHeaderReader::feed(std::span<const std::uint8_t> block) {
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(length_, kMarkerWindow));
  if (head_.size() < window) {
    const std::size_t take = std::min(window - head_.size(), block.size());
    head_.append(reinterpret_cast<const char*>(block.data()), take);
    // Without the marker the records do not matter: nothing more needs looking at.
    if (head_.size() == window && head_.find(kMarker) == std::string::npos) noMarker_ = true;
  }
  const std::uint64_t blockBase = fed_;
  fed_ += block.size();
  if (noMarker_ || settled() || carryBase_ >= starts_) {
    carry_.clear();
    return;
  }
  if (!carry_.empty()) {
    // The starts left over from earlier blocks get the bytes they need from the front of this one.
    const std::size_t take = std::min(block.size(), kStartSpan);
    carry_.insert(carry_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    if (take == block.size()) {
      // A small block: it is now wholly in the carry.
      const std::size_t n = examinable(carryBase_, carry_.size());
      scan(carry_.data(), carryBase_, n);
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(n));
      carryBase_ += n;
      return;
    }
    scan(carry_.data(), carryBase_, std::min(carry_.size() - take, examinable(carryBase_, carry_.size())));
    carry_.clear();
  }
  const std::size_t n = examinable(blockBase, block.size());
  scan(block.data(), blockBase, n);
  carry_.assign(block.begin() + static_cast<std::ptrdiff_t>(n), block.end());
  carryBase_ = blockBase + n;
}

std::optional<LoggerHeader> LoggerHeaderReader::finish() {
  if (head_.size() < kMarker.size() || head_.find(kMarker) == std::string::npos) return std::nullopt;
  return LoggerHeader{std::move(wanted_[0].value), std::move(wanted_[1].value), std::move(wanted_[2].value),
                      std::move(wanted_[3].value), std::move(wanted_[4].value)};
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
