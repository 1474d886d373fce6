/*
 * Makes the status line for uploads: the running item's progress when there is one, otherwise the
 * library's own text. keptStatusLine pairs that text with a change subscription, and the text is
 * worked out anew at each call.
 */
#include "app/status_line.h"

#include <algorithm>
#include <cmath>

#include "hub/mac_hub.h"

namespace lw {

namespace {

// Whole seconds, then whole minutes, rounded up: a line that promises less time than is left misleads.
std::string timeLeft(double seconds) {
  const double whole = std::ceil(seconds);
  // The lower bound of 1 keeps a tiny remainder from reading "0 s left".
  if (whole < 60) return std::to_string(std::max<long long>(1, std::llround(whole))) + " s left";
  // Rounding up twice turns 61 seconds into 2 minutes, and 3601 into 61 minutes, shown as "1 h 1
  // min left".
  const long long minutes = std::llround(std::ceil(whole / 60));
  if (minutes < 60) return std::to_string(minutes) + " min left";
  const long long hours = minutes / 60, rest = minutes % 60;
  return std::to_string(hours) + " h" + (rest ? " " + std::to_string(rest) + " min" : "") + " left";
}

}  // namespace

std::string uploadingLine(const std::string& name, std::int64_t sent, std::int64_t size,
                          std::optional<double> mbps) {
  // Clamping keeps the percentage within 0 to 100 when the count is off. A size of zero or less
  // shows 100 % and no time left.
  const std::int64_t done = size > 0 ? std::clamp<std::int64_t>(sent, 0, size) : 0;
  const std::int64_t left = size > 0 ? size - done : 0;
  // Rounded down, so "100 %" means every byte is sent.
  const long long percent =
      size > 0 ? static_cast<long long>(static_cast<long double>(done) * 100 / static_cast<long double>(size))
               : 100;
  std::string line = "Uploading " + name + " \u00B7 " + std::to_string(percent) + " %";
  if (left > 0 && mbps && std::isfinite(*mbps) && *mbps > 0) {
    // Bytes become bits, and the speed is in millions of bits per second: 75,000,000 bytes left at
    // 10 give 60 seconds, "1 min left".
    const double seconds = static_cast<double>(left) * 8.0 / (*mbps * 1'000'000.0);
    // Beyond ten thousand hours the speed says nothing useful any more.
    if (std::isfinite(seconds) && seconds < 3.6e7) line += " \u00B7 " + timeLeft(seconds);
  }
  return line;
}

std::string keptStatusText(const KeptLibrary& kept) {
  if (kept.status.active) {
    const auto running = std::find_if(kept.items.begin(), kept.items.end(),
                                      [&](const Item& item) { return item.vid == *kept.status.active; });
    // The active id may match no item, or one that is no longer waiting; both fall through to the
    // library's own line.
    if (running != kept.items.end() && running->waiting())
      return uploadingLine(running->name, running->sent, running->size, kept.status.mbps);
  }
  return kept.statusLine();
}

StatusLineSource keptStatusLine(MacHub& hub) {
  KeptLibrary& kept = hub.kept();
  // Both functions refer to the library itself, so it must outlive the returned source.
  return StatusLineSource{[&kept] { return keptStatusText(kept); },
                          [&kept](std::function<void()> changed) { kept.observe(std::move(changed)); }};
}

}  // namespace lw
