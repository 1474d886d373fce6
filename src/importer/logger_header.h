#pragma once
// The tagged text records at the start of a data logger file: who drove what, where and when.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
std::optional<std::string> findTag(std::span<const std::uint8_t> bytes, std::string_view tag, std::size_t limit);

// {"driver", "vehicle", "track", "date", "time"}, each a string or null.
nlohmann::json loggerHeaderJson(const LoggerHeader& header);

}  // namespace lw
