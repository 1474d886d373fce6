// The GLib main loop's background threads: each kind of work has its own, so long jobs of one kind
// never hold up another. And the memfd blocks page reads are filled into.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "gtk/glib_main_loop.h"
#include "gtk/memfd_block.h"
#include "support/task.h"

namespace lw::gtk {
namespace {

// Iterates the default context until `done`; bounded so a starved job fails instead of hanging.
bool iterateUntil(const std::atomic<bool>& done) {
  const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done;
}

TEST(BackgroundPoolTest, LongJobsOfOneKindDoNotHoldUpAnother) {
  // Declared before the loop, whose end waits for every job that uses them.
  std::atomic<bool> release{false};
  std::atomic<bool> releaseReads{false};
  std::atomic<bool> pageRead{false};
  std::atomic<bool> upload{false};
  std::atomic<int> longRunning{0};
  GlibMainLoop loop;
  // More long jobs than any kind has threads: video copies, upload reads and general work all stuck.
  for (Work kind : {Work::VideoCopy, Work::UploadRead, Work::General}) {
    for (int i = 0; i < 16; ++i) {
      loop.runInBackground(kind, [&] {
        ++longRunning;
        while (!release) g_usleep(1000);
        --longRunning;
      });
    }
  }
  loop.runInBackground(Work::PageRead, [&] { loop.post([&] { pageRead = true; }); });
  EXPECT_TRUE(iterateUntil(pageRead)) << "a page read waited behind other kinds of work";

  // And the other way round: page reads all stuck, an upload read still runs.
  for (int i = 0; i < 16; ++i)
    loop.runInBackground(Work::PageRead, [&] {
      while (!releaseReads) g_usleep(1000);
    });
  release = true;
  loop.runInBackground(Work::UploadRead, [&] { loop.post([&] { upload = true; }); });
  EXPECT_TRUE(iterateUntil(upload)) << "an upload read waited behind page reads";
  releaseReads = true;
}

TEST(BackgroundPoolTest, BackgroundWithoutAKindStillRuns) {
  std::atomic<bool> done{false};
  std::string got;
  GlibMainLoop loop;
  spawn([](std::string& out, std::atomic<bool>& flag) -> Task<void> {
    auto work = background([] { return std::string("from a worker"); });
    out = co_await work;
    flag = true;
  }(got, done));
  ASSERT_TRUE(iterateUntil(done));
  EXPECT_EQ(got, "from a worker");
}

TEST(MemfdBlockTest, SealedBlockHandsOverExactlyTheBytesRead) {
  MemfdBlock block(1 << 20);
  const std::string text = "bytes read into the reply";
  std::memcpy(block.data(), text.data(), text.size());
  block.seal(text.size());
  ASSERT_EQ(block.size(), text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), block.size()), text);

  const int fd = block.duplicate();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(text.size()));
  const int seals = ::fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  // What the receiver maps is what was read; nobody can write it any more.
  void* p = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(std::string(static_cast<const char*>(p), text.size()), text);
  ::munmap(p, text.size());
  EXPECT_EQ(::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  ::close(fd);

  MemfdBlock empty(0);
  empty.seal(0);
  EXPECT_EQ(empty.size(), 0u);
  const int none = empty.duplicate();
  EXPECT_GE(none, 0);
  ::close(none);
}

}  // namespace
}  // namespace lw::gtk
