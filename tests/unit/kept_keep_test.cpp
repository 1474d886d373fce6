#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/file_access.h"
#include "fakes.h"
#include "kept/keep.h"
#include "kept/kept_library.h"
#include "support/bridge_error.h"
#include "support/manual_loop.h"
#include "tests/support/files.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using lw::testing::readText;
using testing::TempFolder;

constexpr std::int64_t kMiB = 1024 * 1024;

std::string bytesOf(std::int64_t n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  return s;
}

std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(KeepRulesTest, VideoIdsAreLettersNumbersAndDashesPerUserPerceivedCharacter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ab-12", true},
      {"ab_12", false},
      {"ab 12", false},
      {"", false},
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {"vid\xC3\xA9o1", true},          // precomposed é
      {"vide\xCC\x81o1", true},         // e + combining acute: one character, a letter
      {repeat("e\xCC\x81", 64), true},  // 128 code points, 64 characters
      {repeat("e\xCC\x81", 65), false},
      {"\xE2\x91\xA0\xE2\x85\xA7", true},  // ① (No) and Ⅷ (Nl) are numbers
      {"\xD9\xA3\xE0\xA5\xA8", true},      // Arabic-Indic and Devanagari digits
      {"\xE6\xBC\xA2\xE5\xAD\x97", true},  // CJK letters
      {"a\xF0\x9F\x98\x80", false},        // an emoji is neither
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"\xE2\x80\x94", false},  // an em dash is not "-"
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(isVideoId(text), ok) << text;
}

TEST(KeepRulesTest, TokensAreOneTo200UserPerceivedCharacters) {
  EXPECT_FALSE(isUploadToken(""));
  EXPECT_TRUE(isUploadToken("x"));
  EXPECT_TRUE(isUploadToken(repeat("t", 200)));
  EXPECT_FALSE(isUploadToken(repeat("t", 201)));
  EXPECT_TRUE(isUploadToken(repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 200)));  // 200 flags, 1600 bytes
  EXPECT_FALSE(isUploadToken(repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 201)));
  EXPECT_TRUE(isUploadToken("a b/c?d"));
}

TEST(KeepRulesTest, TheExtensionIsLowerCasedOrMp4) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RACE0001.MP4", "mp4"},
      {"clip", "mp4"},
      {"race.MOV", "mov"},
      {"a.b.MkV", "mkv"},
      {".hidden", "mp4"},
      {"clip.", "mp4"},
      {"x.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"x.M\xFF", "mp4"},  // not UTF-8: the name must survive the state file's text
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(keptExtension(name), ext) << name;
}

Task<int> ended(Task<void> task) {
  co_await task;
  co_return 0;
}

struct Keeper {
  ManualLoop loop;
  TempFolder root;
  KeptLibrary kept{KeptPaths{root / "videos", root / "data/kept-videos.json"}};
  std::optional<std::int64_t> free;  // unknown unless set
  std::vector<nlohmann::json> progress;
  std::vector<std::string> events;
  int changes = 0;

  Keeper() {
    kept.wallClock = [] { return 1'700'000'123.25; };
    kept.freeSpace = [this](const std::string& path) {
      EXPECT_EQ(path, kept.folder);
      return free;
    };
    kept.onProgress = [this](const nlohmann::json& p) {
      progress.push_back(p);
      events.push_back("progress");
    };
    kept.onChange = [this] {
      ++changes;
      events.push_back("change");
    };
  }

  std::string source(const std::string& name, std::int64_t size) {
    const std::string path = root / name;
    std::ofstream(path, std::ios::binary) << bytesOf(size);
    return path;
  }

  void run(const std::string& src, std::string vid = "lap7", std::string sid = "s-1",
           std::string token = "tok") {
    testing::finish(loop, ended(keep(kept, src, vid, sid, token)));
  }

  // The message the page would see, or "" when the keep succeeded.
  std::string failure(const std::string& src, std::string vid = "lap7", std::string sid = "s-1",
                      std::string token = "tok") {
    try {
      run(src, vid, sid, token);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(kept.folder))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(KeepTest, ACopyIsListedSavedAnnouncedAndWakesTheLoop) {
  Keeper k;
  const auto src = k.source("RACE0001.MP4", 10 * kMiB);
  k.run(src);
  ASSERT_EQ(k.progress.size(), 1u);
  EXPECT_EQ(k.progress[0], (nlohmann::json{{"vid", "lap7"}, {"done", 4194304}, {"size", 10485760}}));
  ASSERT_EQ(k.kept.items.size(), 1u);
  const Item& item = k.kept.items[0];
  EXPECT_EQ(item.vid, "lap7");
  EXPECT_EQ(item.sid, "s-1");
  EXPECT_EQ(item.name, "RACE0001.MP4");
  EXPECT_EQ(item.size, 10 * kMiB);
  EXPECT_EQ(item.file, "lap7.mp4");
  EXPECT_EQ(item.token, "tok");
  EXPECT_EQ(item.sent, 0);
  EXPECT_FALSE(item.done_at);
  EXPECT_EQ(item.added, 1'700'000'123.25);
  EXPECT_FALSE(item.error);
  EXPECT_EQ(readText(k.kept.folder + "/lap7.mp4"), bytesOf(10 * kMiB));
  EXPECT_EQ(k.folderEntries(), (std::vector<std::string>{".keeping", "lap7.mp4"}));
  EXPECT_TRUE(std::filesystem::is_empty(k.kept.folder + "/.keeping"));
  EXPECT_EQ(k.events, (std::vector<std::string>{"progress", "change"}));
  EXPECT_TRUE(k.kept.woken);
  k.loop.runUntilIdle();
  EXPECT_EQ(decodeSaved(readText(k.kept.stateFile()))->items.size(), 1u);
}

TEST(KeepTest, BadInputAndTooLittleSpaceCreateNothing) {
  Keeper k;
  const auto src = k.source("clip.mp4", 100);
  struct Case {
    std::string vid, sid, token;
  };
  for (const auto& c :
       {Case{"ab_12", "s", "t"}, Case{"ok", "", "t"}, Case{"ok", "s s", "t"}, Case{"ok", "s", ""},
        Case{"ok", "s", repeat("t", 201)}, Case{repeat("a", 65), "s", "t"}})
    EXPECT_EQ(k.failure(src, c.vid, c.sid, c.token), "Bad video") << c.vid << " " << c.sid;

  // The margin of 2,000,000,000 bytes is needed but not shown.
  k.free = 100 + 2'000'000'000 - 1;
  EXPECT_EQ(k.failure(src), "Not enough space on this Mac for the video (0.0 GB needed).");
  k.free = 0;
  EXPECT_EQ(k.failure(src), "Not enough space on this Mac for the video (0.0 GB needed).");
  const std::string big = k.root / "big.mp4";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 3'200'000'000);  // sparse: never copied
  k.free = 4'000'000'000;
  EXPECT_EQ(k.failure(big), "Not enough space on this Mac for the video (3.2 GB needed).");
  EXPECT_TRUE(k.folderEntries().empty());
  EXPECT_TRUE(k.kept.items.empty());
  EXPECT_EQ(k.changes, 0);
  EXPECT_FALSE(std::filesystem::exists(k.kept.stateFile()));

  k.free = 100 + 2'000'000'000;
  EXPECT_EQ(k.failure(src), "");
}

TEST(KeepTest, NamesReplacementAndEmptyVideos) {
  Keeper k;
  k.run(k.source("race.MOV", 10), "lap7");
  k.run(k.source("clip", 0), "lap8");
  EXPECT_EQ(k.kept.items[1].file, "lap8.mp4");
  EXPECT_EQ(k.kept.items[1].size, 0);
  EXPECT_EQ(k.progress.size(), 1u);  // the empty one read nothing, so it reported nothing
  EXPECT_EQ(readText(k.kept.folder + "/lap8.mp4"), "");
  // The same vid again: the new item goes to the end, the old .mov stays on disk.
  k.run(k.source("RACE0002.MP4", 20), "lap7");
  ASSERT_EQ(k.kept.items.size(), 2u);
  EXPECT_EQ(k.kept.items[0].vid, "lap8");
  EXPECT_EQ(k.kept.items[1].vid, "lap7");
  EXPECT_EQ(k.kept.items[1].name, "RACE0002.MP4");
  EXPECT_EQ(k.kept.items[1].file, "lap7.mp4");
  EXPECT_EQ(k.folderEntries(), (std::vector<std::string>{".keeping", "lap7.mov", "lap7.mp4", "lap8.mp4"}));
  // Overwritten destination.
  k.run(k.source("RACE0003.MP4", 5), "lap7");
  EXPECT_EQ(readText(k.kept.folder + "/lap7.mp4"), bytesOf(5));
}

// A file no item lists is never renamed over, whatever its name: the copy takes a name no vid can
// give, and keeping the video again replaces that copy, not the user's file.
TEST(KeepTest, AFileNoItemListsIsNeverReplacedByACopy) {
  Keeper k;
  std::filesystem::create_directories(k.kept.folder);
  std::ofstream(k.kept.folder + "/lap7.mp4") << "the user's own";
  k.run(k.source("RACE0001.MP4", 10), "lap7", "s", "one");
  ASSERT_EQ(k.kept.items.size(), 1u);
  EXPECT_EQ(k.kept.items[0].file, "lap7 (2).mp4");
  EXPECT_EQ(readText(k.kept.folder + "/lap7 (2).mp4"), bytesOf(10));
  k.run(k.source("RACE0002.MP4", 20), "lap7", "s", "two");
  ASSERT_EQ(k.kept.items.size(), 1u);
  EXPECT_EQ(k.kept.items[0].file, "lap7 (2).mp4");
  EXPECT_EQ(readText(k.kept.folder + "/lap7 (2).mp4"), bytesOf(20));
  EXPECT_EQ(readText(k.kept.folder + "/lap7.mp4"), "the user's own");
  EXPECT_EQ(k.folderEntries(), (std::vector<std::string>{".keeping", "lap7 (2).mp4", "lap7.mp4"}));
  k.loop.runUntilIdle();
  EXPECT_EQ(decodeSaved(readText(k.kept.stateFile()))->items[0].file, "lap7 (2).mp4");

  // A file that appears under the chosen name while the copy runs stays too: the copy fails instead.
  TempFolder root;
  const std::string src = root / "src.mp4";
  std::ofstream(src, std::ios::binary) << bytesOf(100);
  std::ofstream(root / "v.mp4") << "appeared";
  CopyJob job{src, root / "v.mp4.part", root / "v.mp4", 100, false};
  EXPECT_THROW(copyVideo(job, {}), FileError);
  EXPECT_EQ(readText(root / "v.mp4"), "appeared");
  EXPECT_FALSE(std::filesystem::exists(root / "v.mp4.part"));
  // Nor is a temporary's name taken over.
  std::ofstream(root / "w.mp4.part") << "not the app's";
  job = CopyJob{src, root / "w.mp4.part", root / "w.mp4", 100, false};
  EXPECT_THROW(copyVideo(job, {}), FileError);
  EXPECT_EQ(readText(root / "w.mp4.part"), "not the app's");
}

TEST(KeepTest, TwoKeepsOfOneVidCopyOneAfterTheOther) {
  Keeper k;
  const auto first = k.source("one.mp4", 10);
  const auto second = k.source("two.mp4", 20);
  std::vector<std::string> done;
  auto keepOne = [&](std::string src, std::string tag) -> Task<void> {
    auto run = keep(k.kept, src, "same", "s", "t");
    co_await run;
    done.push_back(tag);
  };
  auto a = keepOne;
  auto b = keepOne;
  spawn(a(first, "one"));
  spawn(b(second, "two"));
  EXPECT_EQ(k.kept.copying(), (std::map<std::string, std::string>{{"same", "same.mp4"}}));
  k.loop.runUntilIdle();
  EXPECT_EQ(done, (std::vector<std::string>{"one"}));  // the second has not started its copy
  k.loop.advance(100ms);
  EXPECT_EQ(done, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(k.kept.copying().empty());
  ASSERT_EQ(k.kept.items.size(), 1u);
  EXPECT_EQ(k.kept.items[0].name, "two.mp4");
  EXPECT_EQ(readText(k.kept.folder + "/same.mp4"), bytesOf(20));
  // A failed copy lets the next one go too.
  EXPECT_NE(k.failure(k.root / "missing", "same"), "");
  EXPECT_TRUE(k.kept.copying().empty());
}

TEST(KeepTest, FailuresLeaveTheListAndStateFileAsTheyWere) {
  Keeper k;
  k.run(k.source("first.mp4", 10), "keep1");
  k.loop.runUntilIdle();
  const std::string state = readText(k.kept.stateFile());
  const int changes = k.changes;

  // Platform errors are the platform's own text; a source that cannot be opened leaves no .part.
  EXPECT_EQ(k.failure(k.root / "missing.mp4", "gone"), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(k.kept.folder + "/gone.mp4.part"));
  std::filesystem::create_directories(k.root / "folder.mp4");
  EXPECT_EQ(k.failure(k.root / "folder.mp4", "dir"), "Is a directory");
  // A copy that fails after its temporary file was made deletes it: a full disk must not stay full.
  EXPECT_TRUE(std::filesystem::is_empty(k.kept.folder + "/.keeping"));

  // A size that cannot be known (the file system reports 0) but content that is there.
  EXPECT_EQ(k.failure("/proc/self/status", "proc"), "The video changed while copying. Try again.");
  EXPECT_FALSE(std::filesystem::exists(k.kept.folder + "/proc.mp4.part"));
  EXPECT_FALSE(std::filesystem::exists(k.kept.folder + "/proc.mp4"));

  k.loop.runUntilIdle();
  ASSERT_EQ(k.kept.items.size(), 1u);
  EXPECT_EQ(k.changes, changes);
  EXPECT_EQ(readText(k.kept.stateFile()), state);
}

// A clock for the copy that moves 100 ms each time it is read.
std::int64_t fakeTicks = 0;
Clock::time_point steppingClock() {
  return Clock::time_point{} + std::chrono::milliseconds(100 * ++fakeTicks);
}

TEST(KeepTest, ProgressAtMostEveryQuarterSecondFirstAfterTheFirstBlock) {
  TempFolder root;
  const std::string src = root / "src.mp4";
  std::ofstream(src, std::ios::binary) << bytesOf(7 * 4 * kMiB + 1);
  CopyJob job{src, root / "v.mp4.part", root / "v.mp4", 7 * 4 * kMiB + 1};
  std::vector<std::int64_t> reports;
  fakeTicks = 0;
  copyVideo(
      job, [&](std::int64_t done) { reports.push_back(done); }, steppingClock);
  // Blocks end at 0.1 s, 0.2 s, ... : reports after block 1, then whenever more than 0.25 s has passed.
  EXPECT_EQ(reports, (std::vector<std::int64_t>{4 * kMiB, 16 * kMiB, 28 * kMiB}));
  EXPECT_EQ(readText(root / "v.mp4"), bytesOf(7 * 4 * kMiB + 1));
  EXPECT_FALSE(std::filesystem::exists(root / "v.mp4.part"));
  // A file that grew since it was measured is refused, and the earlier destination stays.
  job.size = 5;
  EXPECT_THROW(copyVideo(job, {}), BridgeError);
  EXPECT_EQ(readText(root / "v.mp4"), bytesOf(7 * 4 * kMiB + 1));
}

// Within one file system the kernel copies; from another (a card) the bytes are read and written. Both
// give the very bytes of the source, over several blocks and a short last one.
TEST(KeepTest, CopiesWithinAndAcrossFileSystemsAreByteForByte) {
  TempFolder root;
  const std::string bytes = bytesOf(2 * 4 * kMiB + 12345);
  std::vector<std::string> sources = {root / "same.mp4"};
  // Another file system where there is one: the shared-memory one, when it is not the temporary folder's.
  std::string other = "/dev/shm/lw-keep-test-XXXXXX";
  struct stat here {
  }, shm{};
  const bool elsewhere = ::stat("/dev/shm", &shm) == 0 && ::stat(root.path().c_str(), &here) == 0 &&
                         shm.st_dev != here.st_dev && ::mkdtemp(other.data());
  if (elsewhere) sources.push_back(other + "/other.mp4");
  for (const auto& src : sources) {
    std::ofstream(src, std::ios::binary) << bytes;
    CopyJob job{src, root / "v.mp4.part", root / "v.mp4", static_cast<std::int64_t>(bytes.size())};
    std::vector<std::int64_t> reports;
    copyVideo(job, [&](std::int64_t done) { reports.push_back(done); });
    EXPECT_EQ(readText(root / "v.mp4"), bytes) << src;
    EXPECT_FALSE(std::filesystem::exists(root / "v.mp4.part")) << src;
    ASSERT_FALSE(reports.empty()) << src;
    EXPECT_EQ(reports.front(), 4 * kMiB) << src;
  }
  if (elsewhere) std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace lw
