// The Range header of a video request: any text, on any file size, plans only bytes inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kept/video_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 8 bytes pick the file's size; the rest is the header's text.
  std::uint64_t raw = 0;
  const std::size_t head = size < sizeof raw ? size : sizeof raw;
  std::memcpy(&raw, data, head);
  const auto fileSize = static_cast<std::int64_t>(raw % (std::uint64_t{1} << 40)) + 1;
  const std::string range(reinterpret_cast<const char*>(data) + head, size - head);

  (void)lw::parseRangeInteger(range);
  (void)lw::parseVideoRange(range, fileSize);
  for (const auto policy : {lw::RangePolicy::toRangeEnd, lw::RangePolicy::piece}) {
    const auto plan = lw::planVideo(fileSize, range, policy);
    if (!plan) continue;
    if (plan->first < 0 || plan->length <= 0 || plan->first + plan->length > fileSize) std::abort();
    const int status = lw::videoStatus(*plan, plan->length, fileSize);
    if (status != 200 && status != 206) std::abort();
    (void)lw::videoHeaders("clip.mp4", plan->first, plan->length, fileSize);
  }
  return 0;
}
