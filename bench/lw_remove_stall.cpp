// How long the main loop stalls while a big kept video is removed: the library's own removal on the
// GLib main loop, a 1 ms timer ticking meanwhile; the figure is the largest gap between two ticks.
//   lw_remove_stall remove <folder> [bytes]   the library's remove (the file goes once the state landed)
//   lw_remove_stall unlink <folder> [bytes]   the same file unlinked on the main loop, for comparison
// The file (default 4 GiB) is written block by block and flushed, so freeing it costs what freeing a
// copied video costs; run as root, the tool drops the caches first, so the file's
// metadata is read back from the device as for a video kept days ago.
// Prints {"stall_ms": x, "took_ms": y, "bytes": n, "cold": true|false}.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gtk/glib_main_loop.h"
#include "kept/kept_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Ticker {
  Clock::time_point last = Clock::now();
  Clock::duration worst{};
};

gboolean tick(gpointer data) {
  auto* t = static_cast<Ticker*>(data);
  const auto now = Clock::now();
  t->worst = std::max(t->worst, now - t->last);
  t->last = now;
  return G_SOURCE_CONTINUE;
}

// Runs the loop until `done` is true.
void spinUntil(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

void spinFor(std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
}

lw::Task<void> removeAndFree(lw::KeptLibrary& library, bool& done) {
  auto removal = library.remove("big");
  co_await removal;
  auto freed = library.fileDeleter().freed();
  co_await freed;
  done = true;
}

lw::Task<void> landed(lw::KeptLibrary& library, bool& done) {
  auto written = library.durable();
  co_await written;
  done = true;
}

// Written block by block, as a kept copy is: a file only allocated (fallocate) frees several times
// faster than one that holds data, on ext4 with online discard for one.
bool writeVideo(const std::string& path, long long bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string block(4 << 20, '\xa5');
  for (long long done = 0; done < bytes;) {
    const auto want = static_cast<std::size_t>(std::min<long long>(bytes - done, block.size()));
    const ssize_t put = ::write(fd, block.data(), want);
    if (put <= 0) {
      ::close(fd);
      return false;
    }
    done += put;
  }
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

int usage() {
  std::fputs("usage: lw_remove_stall remove|unlink <folder> [bytes]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode != "remove" && mode != "unlink") return usage();
  const fs::path folder = fs::absolute(argv[2]);
  const long long bytes = argc > 3 ? std::atoll(argv[3]) : 4LL << 30;

  lw::gtk::GlibMainLoop loop;
  lw::KeptLibrary library(lw::KeptPaths{folder.string(), (folder / ".state/kept-videos.json").string()});
  const std::string path = (folder / "big.mp4").string();
  if (!writeVideo(path, bytes)) {
    std::fprintf(stderr, "cannot write %lld bytes at %s: %s\n", bytes, path.c_str(), std::strerror(errno));
    ::unlink(path.c_str());
    return 3;
  }

  lw::Item item;
  item.vid = "big";
  item.sid = "bench";
  item.name = "BIG.MP4";
  item.size = bytes;
  item.file = "big.mp4";
  item.token = "bench-token";
  item.sent = bytes;
  item.done_at = 1.0;
  item.added = 1.0;
  library.items.push_back(item);
  library.save();
  bool saved = false;
  lw::spawn(landed(library, saved));
  spinUntil(saved);
  ::sync();  // the allocation is on the device, as a video kept days ago would be
  // And its metadata no longer in memory (block bitmaps, extent tree): freeing then reads them from the
  // device, as it does for a video uploaded days ago. Only root may drop the caches; others measure warm.
  bool cold = false;
  if (FILE* drop = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    cold = std::fputs("3\n", drop) >= 0;
    cold = std::fclose(drop) == 0 && cold;
  }

  Ticker ticker;
  const guint timer = g_timeout_add(1, tick, &ticker);
  spinFor(std::chrono::milliseconds(200));  // the timer settles
  ticker.worst = {};

  const auto start = Clock::now();
  bool done = false;
  if (mode == "unlink") {
    ::unlink(path.c_str());
    done = true;
  } else {
    lw::spawn(removeAndFree(library, done));
  }
  spinUntil(done);
  const auto took = Clock::now() - start;
  spinFor(std::chrono::milliseconds(100));  // a stall right at the end shows too
  g_source_remove(timer);

  using ms = std::chrono::duration<double, std::milli>;
  std::printf("{\"stall_ms\": %.2f, \"took_ms\": %.1f, \"bytes\": %lld, \"cold\": %s}\n",
              ms(ticker.worst).count(), ms(took).count(), bytes, cold ? "true" : "false");
  return fs::exists(path) ? 1 : 0;
}
