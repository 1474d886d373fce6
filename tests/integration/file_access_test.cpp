// file_info and read_chunk on real files, through the command table on the GLib main loop with its
// real worker threads.
#include "bridge/file_access.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "gtk/glib_main_loop.h"
#include "hub/mac_hub.h"
#include "importer/drive_scan.h"
#include "importer/logger_header.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace lw {
namespace {
using lw::testing::sha256sum;
using lw::testing::writeFile;

namespace fs = std::filesystem;

// The SHA-256 of no bytes at all, expected for an empty file and for a pipe that nobody writes to.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// How one command ended. Both optionals are empty until done is set; after that, result holds the
// answer or error the text of the exception.
struct Outcome {
  std::optional<CommandResult> result;
  std::optional<std::string> error;
  bool done = false;
};

// The digest coreutils computes for the same file.
void sparseFile(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class FileAccessTest : public ::testing::Test {
 protected:
  FileAccessTest() {
    fs::create_directories(dir / "card");
    registerFileCommands(table);
  }
  ~FileAccessTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts every call at once, then runs the main loop until all have answered.
  std::vector<Outcome> runAll(const std::vector<std::pair<std::string, Json>>& calls) {
    // Full size from the start, since each coroutine writes through a reference to its own
    // element. Outcomes therefore stay in the order of the calls, whichever finishes first.
    std::vector<Outcome> outs(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      spawn([](const CommandTable& t, std::string n, Json a, MacHub& h, Outcome& o) -> Task<void> {
        // Caught inside the coroutine, so a failing command becomes an Outcome the test can
        // compare and the other calls carry on.
        try {
          o.result = co_await t.run(std::move(n), std::move(a), h);
        } catch (const std::exception& e) {
          o.error = e.what();
        }
        // Set last on both ways, because the loop below takes it as the sign that result or error
        // can be read.
        o.done = true;
      }(table, calls[i].first, calls[i].second, hub, outs[i]));
    }
    auto allDone = [&] {
      for (const auto& o : outs)
        if (!o.done) return false;
      return true;
    };
    while (!allDone()) g_main_context_iteration(nullptr, TRUE);
    return outs;
  }
  Outcome run(const std::string& name, Json args) { return runAll({{name, std::move(args)}})[0]; }

  Json info(std::int64_t id) {
    auto out = run("file_info", {{"id", id}});
    // The text after << is evaluated only when the check fails, that is, when error holds a value,
    // so the dereference never meets an empty optional.
    EXPECT_FALSE(out.error) << *out.error;
    return out.result ? std::get<Json>(*out.result) : Json();
  }
  // Copies the bytes out, so they outlive the command's result. A failed call is reported and
  // gives an empty vector, after which the test goes on.
  Bytes chunk(std::int64_t id, std::int64_t offset, std::int64_t len) {
    auto out = run("read_chunk", {{"id", id}, {"offset", offset}, {"len", len}});
    EXPECT_FALSE(out.error) << *out.error;
    return out.result ? std::get<PageBytes>(*out.result).copy() : Bytes();
  }
  // Scans the card folder and returns the id of `name`.
  std::int64_t scanned(const std::string& name) {
    for (const auto& f : scanDrive((dir / "card").string(), "card", hub).files)
      if (f.name == name) return f.id;
    // Marks the test as failed without stopping it; the caller goes on with -1.
    ADD_FAILURE() << name << " not found by the scan";
    return -1;
  }

  gtk::GlibMainLoop loop;
  fs::path dir = lw::testing::makeTempFolder("lw-file-access");
  MacHub hub{Platform{}, SettingsStore((dir / "settings.json").string())};
  CommandTable table;
};

TEST_F(FileAccessTest, EmptyFile) {
  writeFile(dir / "card/empty.csv", "");
  // Registered directly, so the test does not depend on what a scan makes of an empty file.
  const std::int64_t id = hub.registerFile((dir / "card/empty.csv").string());
  EXPECT_EQ(info(id), (Json{{"sha256", kEmptySha}, {"logger", nullptr}}));
  EXPECT_TRUE(chunk(id, 0, 100).empty());
}

TEST_F(FileAccessTest, DigestMatchesCoreutilsAcrossManyReads) {
  // Several read blocks and not a multiple of any block size, with a header in front.
  std::string content = "<hCNF";
  // The length is given because the record contains zero bytes: 5 for the tag, 1 filler, 4 for the
  // length (0x0a, the 10 letters of the name, lowest byte first), 1 filler, 1 for the bracket and
  // 10 for the name make 22.
  content += std::string("<hRCR\0\x0a\0\0\0\0>Ayla Brand", 22);
  const std::size_t size = 19 * 1024 * 1024 + 7;
  std::mt19937 rng(7);
  // Room for a last word that runs past size, which the resize below would cut. With 27 bytes in
  // front, 4,980,731 words of four bytes land exactly on 19,922,951.
  content.reserve(size + 4);
  while (content.size() < size) {
    const std::uint32_t word = rng();
    content.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  content.resize(size);
  writeFile(dir / "card/run.xrk", content);
  const std::int64_t id = scanned("run.xrk");
  const Json got = info(id);
  EXPECT_EQ(got["sha256"], sha256sum(dir / "card/run.xrk"));
  EXPECT_EQ(got["logger"]["driver"], "Ayla Brand");
  EXPECT_EQ(got["logger"]["vehicle"], nullptr);
}

TEST_F(FileAccessTest, SizeLimitIsInclusive) {
  // All zeros, so there is no header to find and logger is null, but the digest still covers every
  // byte up to the limit. One byte more and the command refuses the file.
  sparseFile(dir / "card/limit.xrk", kMaxLoggerFileSize);
  sparseFile(dir / "card/over.xrk", kMaxLoggerFileSize + 1);
  const Json got = info(hub.registerFile((dir / "card/limit.xrk").string()));
  EXPECT_EQ(got["sha256"], sha256sum(dir / "card/limit.xrk"));
  EXPECT_EQ(got["logger"], nullptr);
  const auto over = run("file_info", {{"id", hub.registerFile((dir / "card/over.xrk").string())}});
  EXPECT_EQ(over.error, "File too large for a logger file.");
}

TEST_F(FileAccessTest, ReadChunkAtTheEnd) {
  std::string content;
  // The letters repeat every 26 bytes, so a range read from a slightly wrong offset shows.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  writeFile(dir / "card/clip.mp4", content);
  const std::int64_t id = scanned("clip.mp4");
  // Starting at the end or beyond it is an empty answer, not an error.
  EXPECT_TRUE(chunk(id, 1000, 100).empty());
  EXPECT_TRUE(chunk(id, 5000, 100).empty());
  // Only 10 of the 100 bytes asked for exist; the read is cut short at the end of the file.
  const Bytes tail = chunk(id, 990, 100);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), content.substr(990));
  const Bytes whole = chunk(id, 0, 100'000);
  EXPECT_EQ(std::string(whole.begin(), whole.end()), content);
}

TEST_F(FileAccessTest, ConcurrentReadsEachGetTheirOwnRange) {
  std::string content;
  std::mt19937 rng(11);
  while (content.size() < 8 * 65536) content += static_cast<char>(rng());
  writeFile(dir / "card/clip.mp4", content);
  const std::int64_t id = scanned("clip.mp4");
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back({"read_chunk", {{"id", id}, {"offset", i * 65536}, {"len", 65536}}});
  // A digest of the whole file runs alongside the eight range reads of the same id; its outcome is
  // at index 8.
  calls.push_back({"file_info", {{"id", id}}});
  const auto outs = runAll(calls);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(outs[i].error) << *outs[i].error;
    const auto bytes = std::get<PageBytes>(*outs[i].result).copy();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content.substr(i * 65536, 65536)) << i;
  }
  EXPECT_EQ(std::get<Json>(*outs[8].result)["sha256"], sha256sum(dir / "card/clip.mp4"));
}

// The card changes after the scan: every later call reads what is there now, or fails with the
// platform's text; the id itself stays known.
TEST_F(FileAccessTest, FileReplacedAfterTheScan) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& file, const fs::path& elsewhere);
    // Empty means that the call has to succeed.
    std::optional<std::string> infoError;
    std::optional<std::string> chunkError;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& f, const fs::path&) { fs::remove(f); }, "No such file or directory",
       "No such file or directory"},
      {"replaced by a symbolic link",
       [](const fs::path& f, const fs::path& elsewhere) {
         // The link leads to a file outside the card. The expected error shows that it is not
         // followed, so that file's content never comes back.
         fs::remove(f);
         fs::create_symlink(elsewhere, f);
       },
       "Too many levels of symbolic links", "Too many levels of symbolic links"},
      {"replaced by a folder",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "Is a directory", "Is a directory"},
      // A pipe with no writer must not block: it reads as empty, and cannot be read at an offset.
      {"replaced by a pipe",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
       },
       std::nullopt, "Illegal seek"},
  };
  writeFile(dir / "secret.txt", "not on the card");
  for (const auto& c : cases) {
    const fs::path file = dir / "card/swap.mp4";
    std::error_code ignored;
    // The case before may have left a folder, a link or a pipe under this name; remove_all clears
    // each of them, and a missing file is no error.
    fs::remove_all(file, ignored);
    writeFile(file, "video bytes");
    // The scan sees an ordinary file, and the swap comes only afterwards, so the calls below use
    // an id that was valid when it was given out.
    const std::int64_t id = scanned("swap.mp4");
    c.change(file, dir / "secret.txt");
    const auto infoOut = run("file_info", {{"id", id}});
    // Comparing the optionals checks both whether the call failed and with which text.
    EXPECT_EQ(infoOut.error, c.infoError) << c.what;
    if (!c.infoError && infoOut.result) {
      EXPECT_EQ(std::get<Json>(*infoOut.result)["sha256"], kEmptySha) << c.what;
    }
    const auto chunkOut = run("read_chunk", {{"id", id}, {"len", 100}});
    EXPECT_EQ(chunkOut.error, c.chunkError) << c.what;
  }
}

TEST_F(FileAccessTest, FileThatShrankOrChangedIsReadAsItIsNow) {
  const fs::path file = dir / "card/clip.mp4";
  writeFile(file, std::string(5000, 'v'));
  const std::int64_t id = scanned("clip.mp4");
  const Json before = info(id);
  // The id was given out for 5000 bytes and now stands for 10: offset 100 lies past the end, and a
  // read from 0 yields the 10 that are left.
  ASSERT_EQ(::truncate(file.c_str(), 10), 0);
  EXPECT_TRUE(chunk(id, 100, 100).empty());
  EXPECT_EQ(chunk(id, 0, 100).size(), 10u);
  const Json after = info(id);
  // The second digest differs, so it was computed from the file again and not remembered from the
  // first call.
  EXPECT_NE(after["sha256"], before["sha256"]);
  EXPECT_EQ(after["sha256"], sha256sum(file));
}

// file_info reads in blocks: records across its block boundaries (every 64 KiB, and every other
// power of two) give what the whole-file reader gives for the same bytes.
TEST_F(FileAccessTest, HeaderRecordsAcrossReadBlocksMatchTheWholeFileReader) {
  std::mt19937 rng(31);
  const char* tags[] = {"RCR", "VEH", "TRK", "TMD", "TMT"};
  // Builds one record: "<h", the tag, a filler byte, the length as four bytes with the lowest
  // first, a filler byte, ">" and the value. The length is passed separately so that it can
  // disagree with the value.
  auto rec = [](const char* tag, std::int32_t length, const std::string& value) {
    std::string r = std::string("<h") + tag + '?';
    for (int shift = 0; shift < 32; shift += 8)
      r += static_cast<char>(static_cast<std::uint32_t>(length) >> shift);
    return r + "?>" + value;
  };
  for (int round = 0; round < 12; ++round) {
    const std::size_t size = (1u << 20) + rng() % (1u << 20);
    std::string content(size, '\0');
    // At least a third of the bytes are "<", so the readers meet many starts that lead to no
    // record, at block edges too.
    for (auto& c : content) c = static_cast<char>(rng() % 3 == 0 ? '<' : rng());
    content.replace(rng() % 4000, 5, "<hCNF");
    for (int r = 0; r < 30; ++r) {
      // The product is formed before the shift, so this is a multiple of 64 KiB divided by 1, 2, 4
      // or 8: 3 * 65536 shifted by 2 is 49152, a boundary for 16 KiB blocks.
      const std::size_t boundary = (1 + rng() % (size / 65536)) * 65536 >> (rng() % 4);
      std::string value(1 + rng() % 80, 'a' + static_cast<char>(round));
      // About one record in four claims a length larger than the whole file, so its value would
      // run past the end.
      const bool pastEnd = rng() % 4 == 0;
      const std::string r1 =
          rec(tags[rng() % 5], static_cast<std::int32_t>(value.size() + (pastEnd ? size : 0)), value);
      // Starts between zero bytes and the record's full length ahead of the boundary, so the edge
      // can fall before, after or anywhere inside the record. The min keeps the unsigned
      // subtraction from wrapping.
      const std::size_t at = boundary - std::min<std::size_t>(boundary, rng() % (r1.size() + 1));
      // Records that would stick out at the end are left out, so the file keeps its size.
      if (at + r1.size() <= size) content.replace(at, r1.size(), r1);
    }
    const fs::path file = dir / "card" / ("run" + std::to_string(round) + ".xrk");
    writeFile(file, content);
    const std::vector<std::uint8_t> whole(content.begin(), content.end());
    const auto header = readLoggerHeader(whole);
    const Json got = info(hub.registerFile(file.string()));
    EXPECT_EQ(got["sha256"], sha256sum(file)) << round;
    // No header found by the whole-file reader must show up as null from the command.
    EXPECT_EQ(got["logger"], header ? loggerHeaderJson(*header) : Json()) << round;
  }
}

}  // namespace
}  // namespace lw
