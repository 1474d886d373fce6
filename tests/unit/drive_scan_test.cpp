/*
 * Builds small and very large folder trees on the real file system and checks which files a drive
 * scan keeps, in what order, and with which ids. Files get fixed modification times wherever the
 * order matters, since the result is sorted by whole seconds and equal times keep the order of the
 * walk. That order is the file system's own, so tests read it with listed() or sort both sides
 * before comparing. Limits on depth and entry count are tested right at their edges.
 */
#include "importer/drive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fakes.h"
#include "hub/mac_hub.h"
#include "support/bridge_error.h"
#include "support/manual_loop.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using lw::testing::TempFolder;

// prefix + number + suffix, appended in order (prepending to a temporary trips a GCC 12 warning)
std::string numbered(const char* prefix, long long n, const char* suffix = "") {
  std::string s = prefix;
  s += std::to_string(n);
  s += suffix;
  return s;
}

// A file of `size` bytes whose modification time is `seconds` + `nanos` after 1970.
void makeFile(const fs::path& path, std::size_t size = 10, std::int64_t seconds = 1'700'000'000,
              long nanos = 0) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement; a later write would
  // overwrite the time set below.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nanos},
                                    {static_cast<time_t>(seconds), nanos}};
  // The assertion leaves just this helper, not the calling test, which goes on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A small file with whatever time it is now; quick enough for trees of twenty thousand entries.
void makeQuickFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // One byte is enough, but it is needed: the scan leaves empty files out.
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

// The folder's entries in the order the file system lists them, hidden ones left out.
std::vector<std::string> listed(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* e = ::readdir(dir)) {
    // The dot test also drops "." and "..". Nothing is sorted, because the tests take this order
    // as the one the scan walks in, which holds while the folder stays unchanged.
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> names(const DriveScan& scan) {
  std::vector<std::string> out;
  for (const auto& f : scan.files) out.push_back(f.folder.empty() ? f.name : f.folder + "/" + f.name);
  return out;
}

// The settings live in a folder of their own, so they are never part of the scanned tree. Each
// test has a new hub, whose ids start at 1.
class DriveScanTest : public ::testing::Test {
 protected:
  DriveScan scan(const std::string& label = "CARD") { return scanDrive(root.path().string(), label, hub); }

  ManualLoop loop;
  TempFolder home;
  TempFolder root;
  MacHub hub{Platform{}, SettingsStore(home / "settings.json")};
};

TEST_F(DriveScanTest, SingleUpperCaseLoggerFileInTheRoot) {
  // Uses up ids 1 to 41, so the scanned file must get 42.
  for (int i = 1; i <= 41; ++i) hub.registerFile("/media/earlier/" + std::to_string(i));
  makeFile(root.path() / "LOG.XRK", 123, 1'700'000'123);
  const auto result = scan("CARD");
  EXPECT_EQ(result.root, root.path().string());
  EXPECT_EQ(result.label, "CARD");
  ASSERT_EQ(result.files.size(), 1u);
  const auto& f = result.files[0];
  EXPECT_EQ(f.id, 42);
  EXPECT_EQ(f.name, "LOG.XRK");
  EXPECT_EQ(f.folder, "");
  EXPECT_EQ(f.size, 123);
  EXPECT_EQ(f.mtime, 1'700'000'123);
  EXPECT_EQ(f.kind, "data");
  EXPECT_EQ(hub.fileURL(42), (root.path() / "LOG.XRK").string());
}

TEST_F(DriveScanTest, KindsByExtension) {
  struct Case {
    const char* name;
    const char* kind;  // nullptr: not kept
  };
  // The last extension decides, in any case: "l.tar.csv" is kept and "k.mp4.bak" is not. A name
  // without a dot, such as "csv", has no extension. Ten of the names are kept, five as data and
  // five as video.
  const Case cases[] = {
      {"a.xrk", "data"},     {"b.XRZ", "data"},  {"c.Vbo", "data"},  {"d.csv", "data"},
      {"e.MP4", "video"},    {"f.mov", "video"}, {"g.m4v", "video"}, {"h.MkV", "video"},
      {"i.avi", "video"},    {"j.txt", nullptr}, {"csv", nullptr},   {"k.mp4.bak", nullptr},
      {"l.tar.csv", "data"}, {"m.", nullptr},    {"n.mp", nullptr},  {"o.mp44", nullptr},
  };
  for (const auto& c : cases) makeFile(root.path() / c.name);
  std::map<std::string, std::string> kinds;
  for (const auto& f : scan().files) kinds[f.name] = f.kind;
  for (const auto& c : cases) {
    if (c.kind) {
      EXPECT_EQ(kinds[c.name], c.kind) << c.name;
    } else {
      // count() looks without inserting; kinds[c.name] would add an empty entry and spoil the size
      // check below.
      EXPECT_EQ(kinds.count(c.name), 0u) << c.name;
    }
  }
  EXPECT_EQ(kinds.size(), 10u);
}

TEST_F(DriveScanTest, FolderIsRelativeToTheRoot) {
  makeFile(root.path() / "DCIM/100CLIPS/C001.MP4");
  // Slashes at the end are cut off, so the root, the relative folder and the registered path come
  // out the same for all three spellings.
  for (const std::string& given :
       {root.path().string(), root.path().string() + "/", root.path().string() + "//"}) {
    const auto result = scanDrive(given, "CARD", hub);
    EXPECT_EQ(result.root, root.path().string()) << given;
    ASSERT_EQ(result.files.size(), 1u) << given;
    EXPECT_EQ(result.files[0].folder, "DCIM/100CLIPS");
    EXPECT_EQ(hub.fileURL(result.files[0].id), (root.path() / "DCIM/100CLIPS/C001.MP4").string());
  }
}

TEST_F(DriveScanTest, HiddenEmptyAndFolderNamedLikeDataAreLeftOut) {
  makeFile(root.path() / "._clip.mp4");
  makeFile(root.path() / ".Trashes/501/old.mp4");
  makeFile(root.path() / ".hidden.csv");
  makeFile(root.path() / "empty.csv", 0);
  makeFile(root.path() / "session.vbo/inner.csv");
  makeFile(root.path() / "clip.mp4");
  auto found = names(scan());
  // The files share one time and thus stand in walk order, which differs between file systems.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"clip.mp4", "session.vbo/inner.csv"}));
}

TEST_F(DriveScanTest, SymbolicLinksAreNeverFollowed) {
  TempFolder outside;
  makeFile(outside.path() / "real.mp4");
  makeFile(outside.path() / "inside/deep.mp4");
  fs::create_directories(root.path() / "sub");
  // The links lead to a file, to a folder, to a folder under a video's name, back to the root and
  // to nothing. Following the one in "sub" would find kept.mov again inside itself.
  fs::create_symlink(outside.path() / "real.mp4", root.path() / "link.mp4");
  fs::create_symlink(outside.path() / "inside", root.path() / "linked");
  fs::create_symlink(outside.path() / "inside", root.path() / "linked.mp4");
  fs::create_symlink(root.path(), root.path() / "sub/loop");
  fs::create_symlink(root.path() / "nowhere.mp4", root.path() / "dangling.mp4");
  makeFile(root.path() / "sub/kept.mov");
  EXPECT_EQ(names(scan()), (std::vector<std::string>{"sub/kept.mov"}));
}

TEST_F(DriveScanTest, OldestFirstTiesKeepWalkOrder) {
  // Sub-second parts do not count: all of these fall in the same second except the oldest.
  const std::vector<long> nanos = {900'000'000, 0, 500'000'000, 100'000'000};
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    makeFile(root.path() / numbered("tie", static_cast<long long>(i), ".mp4"), 10, 1'700'000'500, nanos[i]);
  }
  makeFile(root.path() / "newest.mov", 10, 1'700'000'900);
  makeFile(root.path() / "oldest.mov", 10, 1'600'000'000, 999'999'999);

  std::vector<std::string> ties;
  for (const auto& n : listed(root.path()))
    if (n.starts_with("tie")) ties.push_back(n);
  std::vector<std::string> expected = {"oldest.mov"};
  expected.insert(expected.end(), ties.begin(), ties.end());
  expected.push_back("newest.mov");

  const auto result = scan();
  EXPECT_EQ(names(result), expected);
  // Ids are handed out after sorting, so they run from 1 to 6 in the order of the result.
  for (std::size_t i = 0; i < result.files.size(); ++i) {
    EXPECT_EQ(result.files[i].id, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(result.files.front().mtime, 1'600'000'000);
  EXPECT_EQ(result.files[1].mtime, 1'700'000'500);
}

TEST_F(DriveScanTest, TimesBefore1970TruncateTowardZero) {
  // The time is -2 s plus half a second, -1.5 s; rounding down would give -2 instead of -1.
  makeFile(root.path() / "early.csv", 10, -2, 500'000'000);  // -1.5 s
  const auto result = scan();
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.files[0].mtime, -1);
}

TEST_F(DriveScanTest, RepeatedScansGetNewIdsAndOldIdsStillResolve) {
  makeFile(root.path() / "a.mp4", 10, 1'700'000'001);
  makeFile(root.path() / "b/c.csv", 10, 1'700'000'002);
  const auto first = scan();
  const auto second = scan();
  ASSERT_EQ(names(first), names(second));
  ASSERT_EQ(first.files.size(), 2u);
  for (std::size_t i = 0; i < first.files.size(); ++i) {
    // The first scan takes ids 1 and 2, the second 3 and 4, and both sets lead to the same paths.
    EXPECT_EQ(second.files[i].id, first.files[i].id + 2);
    EXPECT_EQ(hub.fileURL(first.files[i].id), hub.fileURL(second.files[i].id));
  }
}

TEST_F(DriveScanTest, MissingRootGivesEmptyScanAndRegistersNothing) {
  for (int i = 1; i <= 7; ++i) hub.registerFile("/media/earlier/" + std::to_string(i));
  const auto result = scanDrive(root / "gone", "GONE", hub);
  EXPECT_EQ(result.root, root / "gone");
  EXPECT_EQ(result.label, "GONE");
  EXPECT_TRUE(result.files.empty());
  EXPECT_EQ(hub.nextId(), 7);
  EXPECT_THROW(hub.fileURL(8), BridgeError);
}

TEST_F(DriveScanTest, RootThatIsAFileGivesEmptyScan) {
  makeFile(root.path() / "clip.mp4");
  EXPECT_TRUE(scanDrive(root / "clip.mp4", "X", hub).files.empty());
}

// The paths a scan of `root` finds when it runs as the unprivileged user "nobody" in a child process.
std::vector<std::string> scanAsNobody(const fs::path& root) {
  int out[2];
  if (::pipe(out) != 0) return {"pipe failed"};
  const pid_t child = ::fork();
  // Giving up root cannot be undone, so it happens in a child. The child leaves through _exit,
  // which skips the exit handlers and buffers it inherited from the test program.
  if (child == 0) {
    ::close(out[0]);
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ManualLoop loop;
    MacHub hub{Platform{}, SettingsStore("/nonexistent/settings.json")};
    std::string text;
    for (const auto& name : names(scanDrive(root.string(), "CARD", hub))) text += name + "\n";
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  // Reading ends when the last write end closes, which is why the parent has closed its own;
  // otherwise it would wait here forever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The child is waited for after the pipe is drained, since a child with more text than the pipe
  // holds would block in write and never exit.
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::vector<std::string> found;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    found.push_back(text.substr(start, end - start));
  return found;
}

TEST_F(DriveScanTest, UnreadableFolderIsSkipped) {
  makeFile(root.path() / "locked/a.mp4");
  makeFile(root.path() / "open/b.mp4");
  fs::permissions(root.path() / "locked", fs::perms::none);
  // mkdtemp makes a folder its owner alone can enter, so the root must be opened to others before
  // the child can reach it.
  if (::geteuid() == 0) {
    // Permissions do not bind root, so the walk runs as an unprivileged user that can reach the tree.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(scanAsNobody(root.path()), (std::vector<std::string>{"open/b.mp4"}));
  } else {
    EXPECT_EQ(names(scan()), (std::vector<std::string>{"open/b.mp4"}));
  }
  // Without its permissions back, the folder could not be listed by an ordinary user, and the
  // temporary tree would stay behind.
  fs::permissions(root.path() / "locked", fs::perms::owner_all);
}

// The tree: first/a/b/c/d/{keep6.mp4, e/{n level-7 videos, f/g.mp4}}, then second/late.mp4, where `first`
// is the folder the walk lists first. Entries counted before late.mp4: 6 folders, keep6.mp4, the level-7
// entries, second, late.mp4 itself. A level-7 folder that was wrongly opened would add g.mp4 to the count.
class DriveScanLimitTest : public DriveScanTest {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "p");
    fs::create_directories(root.path() / "q");
    // Which of the two names is listed first depends on the file system, and late.mp4 has to be
    // the last entry walked.
    const auto order = listed(root.path());
    first = root.path() / order[0];
    second = root.path() / order[1];
    const fs::path d = first / "a/b/c/d";
    makeFile(d / "keep6.mp4", 10, 1'700'000'000);
    makeFile(d / "e/f/g.mp4", 10, 1'700'000'000);
    // One second newer, so it sorts after keep6.mp4.
    makeFile(second / "late.mp4", 10, 1'700'000'001);
  }
  // Adds level-7 videos until late.mp4 is entry number `lateEntry`.
  void fillLevelSeven(int lateEntry) {
    // For 20000 this gives 19991 entries inside e, and for 20001 it gives 19992.
    const int levelSeven = lateEntry - 6 - 1 - 1 - 1;  // folders first..e, keep6.mp4, second, late.mp4
    const fs::path e = first / "a/b/c/d/e";
    // Counting starts at what is already there, the folder f, so videos v1 to v19990 bring e to
    // 19991 entries.
    for (int i = static_cast<int>(std::distance(fs::directory_iterator(e), {})); i < levelSeven; ++i) {
      makeQuickFile(e / numbered("v", i, ".mp4"));
    }
  }
  fs::path first;
  fs::path second;
};

TEST_F(DriveScanLimitTest, LevelSixIsKeptLevelSevenIsCountedOnly) {
  // Here late.mp4 is the last entry within the limit. The videos in e use up the count without
  // being kept.
  fillLevelSeven(20000);
  auto found = names(scan());
  const std::string firstName = first.filename().string();
  const std::string secondName = second.filename().string();
  EXPECT_EQ(found, (std::vector<std::string>{firstName + "/a/b/c/d/keep6.mp4", secondName + "/late.mp4"}));
}

TEST_F(DriveScanLimitTest, WalkStopsAtTheEntryAfterTwentyThousand) {
  // One more video makes late.mp4 entry 20001, and it is lost although its own level is allowed.
  fillLevelSeven(20001);
  const std::string firstName = first.filename().string();
  EXPECT_EQ(names(scan()), (std::vector<std::string>{firstName + "/a/b/c/d/keep6.mp4"}));
}

TEST_F(DriveScanTest, FolderOfMoreThanTwentyThousandFilesYieldsTheFirstTwentyThousand) {
  for (int i = 0; i < 20001; ++i) makeQuickFile(root.path() / numbered("c", i, ".csv"));
  auto order = listed(root.path());
  order.pop_back();  // the 20001st entry stops the walk
  auto found = names(scan());
  // Making this many files can take longer than a second, so their times may differ and the scan's
  // order need not be the listing's.
  std::sort(found.begin(), found.end());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(found, order);
}

// Folders whose files' values are read after the folder has been listed, in more batches than run at
// once, and more folders than stay open: every file is found, in walk order for equal times, with its
// own folder and size, and no descriptor is left open.
TEST_F(DriveScanTest, ManyFoldersAreReadWholeAndClosed) {
  std::vector<std::string> expected;
  for (int f = 0; f < 300; ++f) {
    const fs::path folder = root.path() / "DCIM" / numbered("F", f);
    fs::create_directories(folder);
    // Thirty folders of 400 files and 270 of 2 make 12540 files; with the 300 folders and DCIM
    // that is 12841 entries, well under the limit. The remainder of f by 7 spreads neighbouring
    // folders over seven different seconds, so F7 sorts next to F0 and not after F6.
    const int files = f < 30 ? 400 : 2;
    for (int i = 0; i < files; ++i) makeFile(folder / numbered("C", i, ".MP4"), 3, 1'700'000'000 + f % 7);
  }
  // Oldest first; within one second, the order the walk lists folders and files in.
  for (int second = 0; second < 7; ++second) {
    for (const auto& folder : listed(root.path() / "DCIM")) {
      const int f = std::stoi(folder.substr(1));
      if (f % 7 != second) continue;
      for (const auto& file : listed(root.path() / "DCIM" / folder))
        expected.push_back("DCIM/" + folder + "/" + file);
    }
  }
  // The iterator's own descriptor is counted in both readings, so it cancels out.
  const auto openBefore = std::distance(fs::directory_iterator("/proc/self/fd"), {});
  const DriveScan found = scan();
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), {}), openBefore);
  EXPECT_EQ(names(found), expected);
  for (const auto& file : found.files) EXPECT_EQ(file.size, 3) << file.folder << "/" << file.name;
}

}  // namespace
}  // namespace lw
