#pragma once
// The tagged text records at the start of a data logger file: who drove what, where and when.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Each field is the logger's own text, or absent when the file has no usable record for it.
struct LoggerHeader {
  std::optional<std::string> driver;
  std::optional<std::string> vehicle;
  std::optional<std::string> track;
  std::optional<std::string> date;
  std::optional<std::string> time;

  bool operator==(const LoggerHeader&) const = default;
};

// The five fields of a file whose first 4100 bytes hold the marker "<hCNF"; nothing otherwise.
// `bytes` is the whole file: records are searched from its first byte, not only after the marker.
std::optional<LoggerHeader> readLoggerHeader(std::span<const std::uint8_t> bytes);

// The first usable value of the three-letter `tag`, at most `limit` value bytes taken, cut at the
// first zero byte, decoded as UTF-8 (U+FFFD for each invalid sequence), spaces and tabs trimmed.
std::optional<std::string> findTag(std::span<const std::uint8_t> bytes, std::string_view tag,
                                   std::size_t limit);

namespace detail {
// One field being looked for: the first usable record of its tag wins.
struct WantedField {
  std::string_view tag;
  std::size_t limit;
  std::optional<std::string> value;
};
}  // namespace detail

// readLoggerHeader over a file handed over in consecutive blocks of any size, so a large file is never
// held whole: the same result for the same bytes. Memory stays a few hundred bytes beyond the first
// 4100 bytes of the file.
class LoggerHeaderReader {
 public:
  // `length` is the file's length: a record counts only if its declared value fits in the file.
  explicit LoggerHeaderReader(std::uint64_t length);
  // The file's next bytes. The result is only meaningful once exactly `length` bytes were fed.
  void feed(std::span<const std::uint8_t> block);
  std::optional<LoggerHeader> finish();

 private:
  std::size_t examinable(std::uint64_t base, std::size_t len) const;
  void scan(const std::uint8_t* data, std::uint64_t base, std::size_t count);
  bool settled() const;

  std::uint64_t length_;
  std::uint64_t starts_;  // offsets where a record head fits
  std::uint64_t fed_ = 0;
  std::string head_;  // the first bytes, where the marker must be
  bool noMarker_ = false;
  // Bytes from carryBase_ whose record starts wait for the bytes that follow them.
  std::vector<std::uint8_t> carry_;
  std::uint64_t carryBase_ = 0;
  std::array<detail::WantedField, 5> wanted_;
};

// {"driver", "vehicle", "track", "date", "time"}, each a string or null.
nlohmann::json loggerHeaderJson(const LoggerHeader& header);

}  // namespace lw
