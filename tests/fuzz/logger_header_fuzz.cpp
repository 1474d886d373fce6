// The logger header reader on any bytes: the block-fed reader must agree with the whole-file reader
// whatever the block sizes, and neither may read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "importer/logger_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose the block sizes; the rest is the file.
  if (size < 2) return 0;
  const std::size_t first = 1 + data[0];
  const std::size_t next = 1 + data[1] * 3;
  const std::span<const std::uint8_t> file(data + 2, size - 2);

  const auto whole = lw::readLoggerHeader(file);
  lw::LoggerHeaderReader reader(file.size());
  std::size_t at = 0;
  for (bool front = true; at < file.size(); front = false) {
    const std::size_t n = std::min(front ? first : next, file.size() - at);
    reader.feed(file.subspan(at, n));
    at += n;
  }
  if (reader.finish() != whole) std::abort();
  if (whole) (void)lw::loggerHeaderJson(*whole).dump();
  (void)lw::findTag(file, "RCR", 64);
  return 0;
}
