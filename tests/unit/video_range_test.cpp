// Range rules and headers shared by the scheme handler and the loopback endpoint, on real temporary files.
#include "kept/video_range.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace lw {
namespace {

// Sizes built from this can be pushed a few bytes past a multiple of 1 MiB, so pieces and blocks
// never end exactly at the end of the file.
constexpr std::int64_t kMiB = 1048576;

// One row feeds both policies with the same header and size. Both ends of a span are inclusive, as
// in Content-Range, so a one-byte answer has equal numbers.
struct Expect {
  std::optional<std::string> range;
  std::int64_t size;
  // nullopt: the load fails
  std::optional<std::pair<std::int64_t, std::int64_t>> piece;  // first, last served (4 MiB policy)
  // Differs from piece only where the range holds more than 4194304 bytes; there piece stops early
  // and this one runs to the end of the range.
  std::optional<std::pair<std::int64_t, std::int64_t>> toEnd;  // first, last served (endpoint policy)
};

// Turns the plan's start and length into an inclusive last byte: first 100 with length 100 gives
// {100, 199}. A refused plan stays nullopt. A plan of length zero would come out as last = first -
// 1, which matches no row, so it can't pass for a refusal.
std::optional<std::pair<std::int64_t, std::int64_t>> served(const Expect& c, RangePolicy policy) {
  const auto plan = planVideo(c.size, c.range, policy);
  if (!plan) return std::nullopt;
  return std::make_pair(plan->first, plan->first + plan->length - 1);
}

using Span = std::pair<std::int64_t, std::int64_t>;

TEST(VideoRange, TableOfRangesForBothPolicies) {
  // 10 MiB, more than twice the 4 MiB piece, so open-ended ranges give different spans under the
  // two policies. With the 1000-byte rows both must agree.
  const std::int64_t big = 10485760;
  // An unreadable start and an unsatisfiable one end differently. 9223372036854775808 doesn't fit
  // 64 bits, so it is no number and the whole file is served; 9223372036854775807 fits, lies past
  // the end and fails. An end that is too large is cut to the last byte: 900-5000 of 1000 gives
  // 900 to 999. A suffix counts back from the end: -500 of 1000 starts at 500, and -5000 is held
  // at 0. "bytes=500" has no end, so a piece runs from 500 to 500 + 4194303. Of several ranges,
  // the first non-blank one counts.
  const Expect cases[] = {
      {std::nullopt, 3000000, Span{0, 2999999}, Span{0, 2999999}},
      {std::nullopt, big, Span{0, 4194303}, Span{0, big - 1}},
      {"bytes=0-", big, Span{0, 4194303}, Span{0, big - 1}},
      {"bytes=100-199", big, Span{100, 199}, Span{100, 199}},
      {"bytes=-500", 1000, Span{500, 999}, Span{500, 999}},
      {"bytes=-5000", 1000, Span{0, 999}, Span{0, 999}},
      {"bytes=500", big, Span{500, 500 + 4194303}, Span{500, big - 1}},
      {"bytes=0-99, 200-299", big, Span{0, 99}, Span{0, 99}},
      {"bytes= 10 - 20", big, Span{10, 20}, Span{10, 20}},
      {"bytes=\t10\t-\t20\t", big, Span{10, 20}, Span{10, 20}},
      {"bytes=x-y", big, Span{0, 4194303}, Span{0, big - 1}},
      {"bytes=x-y", 1000, Span{0, 999}, Span{0, 999}},
      {"bytes=1000-", 1000, std::nullopt, std::nullopt},
      {"bytes=1001-2000", 1000, std::nullopt, std::nullopt},
      {"bytes=999-", 1000, Span{999, 999}, Span{999, 999}},
      {"bytes=0-0", 1000, Span{0, 0}, Span{0, 0}},
      {"bytes=900-5000", 1000, Span{900, 999}, Span{900, 999}},
      // Reversed: fails, never reads anything.
      {"bytes=500-100", 1000, std::nullopt, std::nullopt},
      {"bytes=5000000-100", big, std::nullopt, std::nullopt},
      // An end that is no number means the end of the file.
      {"bytes=100-abc", 1000, Span{100, 999}, Span{100, 999}},
      // Signed numbers.
      {"bytes=+100-+199", 1000, Span{100, 199}, Span{100, 199}},
      {"bytes=-+500", 1000, Span{500, 999}, Span{500, 999}},
      // Suffix numbers are read untrimmed: "- 500" is no number, so the whole file.
      {"bytes=- 500", 1000, Span{0, 999}, Span{0, 999}},
      {"bytes=-0", 1000, std::nullopt, std::nullopt},
      {"bytes=-", 1000, Span{0, 999}, Span{0, 999}},
      // Overflowing and extreme numbers.
      {"bytes=9223372036854775807-", 1000, std::nullopt, std::nullopt},
      {"bytes=9223372036854775807-9223372036854775807", big, std::nullopt, std::nullopt},
      {"bytes=9223372036854775808-", 1000, Span{0, 999}, Span{0, 999}},
      {"bytes=0-9223372036854775807", big, Span{0, 4194303}, Span{0, big - 1}},
      {"bytes=0-99999999999999999999", 1000, Span{0, 999}, Span{0, 999}},
      {"bytes=-9223372036854775807", 1000, Span{0, 999}, Span{0, 999}},
      {"bytes=-99999999999999999999", 1000, Span{0, 999}, Span{0, 999}},
      // "bytes=" goes wherever it stands; empty comma pieces are dropped.
      {"bytes=", 1000, Span{0, 999}, Span{0, 999}},
      {",,bytes=100-199", 1000, Span{100, 199}, Span{100, 199}},
      {"bytes=bytes=5-6", 1000, Span{5, 6}, Span{5, 6}},
      // The unit is case-insensitive.
      {"Bytes=5-6", 1000, Span{5, 6}, Span{5, 6}},
      {"BYTES=0-9", 1000, Span{0, 9}, Span{0, 9}},
      {"bYtEs=-5", 1000, Span{995, 999}, Span{995, 999}},
      {"BYTES=0-", big, Span{0, 4194303}, Span{0, big - 1}},
      {"bytes=BYTES=5-6", 1000, Span{5, 6}, Span{5, 6}},
      {",,BYTES=100-199", 1000, Span{100, 199}, Span{100, 199}},
      // Whitespace around the list's commas and around the unit; blank list elements count as absent.
      {"bytes=0-9 , 20-29", 1000, Span{0, 9}, Span{0, 9}},
      {"bytes= , 0-9", 1000, Span{0, 9}, Span{0, 9}},
      {"bytes=-500 ", 1000, Span{500, 999}, Span{500, 999}},
      {"bytes=-500\t,0-1", 1000, Span{500, 999}, Span{500, 999}},
      {"bytes= -500", 1000, Span{500, 999}, Span{500, 999}},
      {" bytes=5-6", 1000, Span{5, 6}, Span{5, 6}},
      {"bytes =5-6", 1000, Span{5, 6}, Span{5, 6}},
      // Another unit: the Range is ignored, as if there were none.
      {"items=0-9", 1000, Span{0, 999}, Span{0, 999}},
      {"x-frames=5-6", big, Span{0, 4194303}, Span{0, big - 1}},
      {"bytesx=5-6", 1000, Span{0, 999}, Span{0, 999}},
      {"items=5000-", 1000, Span{0, 999}, Span{0, 999}},
      // No unit at all: read as byte ranges.
      {"5-6", 1000, Span{5, 6}, Span{5, 6}},
      {"bytes=5-6-7", 1000, Span{5, 6}, Span{5, 6}},
      {"bytes=5-6,bytes=7-8", 1000, Span{5, 6}, Span{5, 6}},
      {"", 1000, Span{0, 999}, Span{0, 999}},
      // No file to serve.
      {std::nullopt, 0, std::nullopt, std::nullopt},
      {"bytes=0-", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tells a missing header from an empty one, since both have rows in the table and would
    // otherwise print alike.
    const std::string label =
        (c.range ? "\"" + *c.range + "\"" : "no Range") + " size " + std::to_string(c.size);
    // Two nullopts compare equal, so these lines check refusals as well as spans. EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(served(c, RangePolicy::piece), c.piece) << label;
    EXPECT_EQ(served(c, RangePolicy::toRangeEnd), c.toEnd) << label;
  }
}

// 200 needs both no usable Range and a body that covers the file. A Range in bytes gives 206 even
// when it covers everything or can't be read, as with "bytes=x-y" on 1000 bytes.
TEST(VideoRange, StatusFollowsTheRangeHeaderAndTheBody) {
  // The policy is part of the row because it can decide the status: 10485760 bytes without a Range
  // give 200 to the end of the range, but 206 as a piece, whose 4194304 bytes fall short of the
  // file.
  struct Case {
    std::optional<std::string> range;
    std::int64_t size;
    RangePolicy policy;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 3000000, RangePolicy::piece, 200},
      {std::nullopt, 10485760, RangePolicy::piece, 206},
      {std::nullopt, 10485760, RangePolicy::toRangeEnd, 200},
      {"bytes=0-", 1000, RangePolicy::piece, 206},
      {"bytes=0-", 1000, RangePolicy::toRangeEnd, 206},
      {"bytes=x-y", 1000, RangePolicy::piece, 206},
      {"bytes=", 1000, RangePolicy::toRangeEnd, 206},
      {"BYTES=0-", 1000, RangePolicy::toRangeEnd, 206},
      // A Range in another unit counts as none.
      {"items=0-9", 1000, RangePolicy::toRangeEnd, 200},
      {"items=0-9", 1000, RangePolicy::piece, 200},
      {"items=0-9", 10485760, RangePolicy::piece, 206},
  };
  for (const auto& c : cases) {
    const auto plan = planVideo(c.size, c.range, c.policy);
    // Fatal, because the plan is dereferenced on the next line.
    ASSERT_TRUE(plan);
    // The second argument is the number of body bytes. Passing the planned length stands for a
    // read that delivered all it was asked for.
    EXPECT_EQ(videoStatus(*plan, plan->length, c.size), c.status) << c.range.value_or("no Range");
  }
  // Without Range, a body shorter than the file (a read that came up short) is a 206.
  const auto plan = planVideo(1000, std::nullopt, RangePolicy::piece);
  // The plan covers all 1000 bytes, so it alone would mean 200; the body length of 0 is what turns
  // it into 206.
  EXPECT_EQ(videoStatus(*plan, 0, 1000), 206);
}

// The order is part of the contract: the comparison is element by element, and the file tests
// below pick headers by index, 0 for the type, 2 for the length and 3 for the range.
TEST(VideoRange, FiveHeadersInOrder) {
  const VideoHeaders expected = {
      {"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"},
      {"Content-Length", "100"},     {"Content-Range", "bytes 100-199/10485760"},
      {"Cache-Control", "no-store"},
  };
  // The numbers are first byte, length and file size. The last byte is first + length - 1, so 100
  // + 100 - 1 gives 199.
  EXPECT_EQ(videoHeaders("/v/clip.mp4", 100, 100, 10485760), expected);
  EXPECT_EQ(videoHeaders("a.mp4", 0, 3000000, 3000000)[3].second, "bytes 0-2999999/3000000");
}

// The last extension of the last path component decides, so "clip.mov.part" and "dir.mov/clip" are
// not QuickTime. Anything unlisted, webm included, falls back to video/mp4. ".mov" counts as an
// extension here, whereas std::filesystem::path::extension() would return an empty one for it.
TEST(VideoRange, ContentTypeByLowerCasedExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"clip.MOV", "video/quicktime"}, {"clip.mov", "video/quicktime"}, {"clip.MkV", "video/x-matroska"},
      {"clip.webm", "video/mp4"},      {"clip.mp4", "video/mp4"},       {"clip", "video/mp4"},
      {"dir.mov/clip", "video/mp4"},   {"clip.mov.part", "video/mp4"},  {".mov", "video/quicktime"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(videoContentType(name), type) << name;
}

// The whole text must be the number, with at most one sign and no blanks. Blanks in "bytes= 10 -
// 20" are therefore trimmed before this parser sees them. "+-1" guards against dropping a plus and
// then accepting the rest. Both 64-bit limits parse, and one step beyond either gives nullopt
// rather than a wrapped value.
TEST(VideoRange, IntegersAreSignedDecimalsThatFit64Bits) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseRangeInteger(text), value) << '"' << text << '"';
}

// The path is split before it is decoded, so "/a%2Fb" yields "a/b" and not "b". A broken escape or
// an encoded NUL empties the whole id instead of leaving a shortened one such as "a".
TEST(VideoRange, VideoIdIsTheDecodedLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/abc", "abc"}, {"/x/y/abc", "abc"}, {"abc", "abc"},    {"", ""},
      {"/", ""},       {"/a%20b", "a b"},   {"/a%2Fb", "a/b"}, {"/%C3%A9", "\xc3\xa9"},
      {"/a%zz", ""},   {"/a%2", ""},        {"/a%00b", ""},
  };
  for (const auto& [path, vid] : cases) EXPECT_EQ(videoIdFromPath(path), vid) << path;
}

// Gives each test its own folder and keeps the bytes of the file written last, so a served body
// can be compared with what is on disk.
class VideoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("lw-video-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after a fatal assertion in the test body too, so a failed test leaves no large files
  // behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file whose byte at i is a function of i, so any misplaced byte shows.
  std::string write(const std::string& name, std::int64_t size) {
    content_.resize(static_cast<std::size_t>(size));
    // i * 7 alone would repeat every 256 bytes; i / 251 breaks that up, so byte 0 is 0 and byte
    // 256 is 1. A block read exactly 1 MiB too far shows as well, since its bytes are off by 81 or
    // 82.
    for (std::int64_t i = 0; i < size; ++i)
      content_[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const auto path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to code that reads the file.
    std::ofstream(path, std::ios::binary)
        .write(content_.data(), static_cast<std::streamsize>(content_.size()));
    return path;
  }
  // Reads from memory, not from disk, and refers to the latest write(). substr shortens a length
  // that runs past the end and throws if first lies beyond it.
  std::string bytes(std::int64_t first, std::int64_t length) const {
    return content_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
  }

  std::filesystem::path dir_;
  // Replaced by each write(), so bodies must be compared before another file is written.
  std::string content_;
};

TEST_F(VideoFileTest, ServeVideoReadsOnePieceWithItsHeaders) {
  // 10485763 bytes: more than one piece, and the capital extension checks that the type lookup
  // works through serveVideo too.
  const auto path = write("clip.MOV", 10 * kMiB + 3);
  const auto whole = serveVideo(path, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(whole->body, bytes(0, kVideoPiece));
  EXPECT_EQ(whole->headers[0].second, "video/quicktime");
  EXPECT_EQ(whole->headers[2].second, "4194304");
  EXPECT_EQ(whole->headers[3].second, "bytes 0-4194303/10485763");

  const auto range = serveVideo(path, "bytes=-5");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  // The last five bytes start at 10485763 - 5 = 10485758, which is 10 * kMiB - 2.
  EXPECT_EQ(range->body, bytes(10 * kMiB - 2, 5));
  EXPECT_EQ(range->headers[3].second, "bytes 10485758-10485762/10485763");

  // The first byte past the end, since the last one is 10485762.
  EXPECT_FALSE(serveVideo(path, "bytes=10485763-"));
  EXPECT_FALSE(serveVideo(path, "bytes=500-100"));
  EXPECT_FALSE(serveVideo((dir_ / "missing.mp4").string(), std::nullopt));
  // Writing the empty file also empties content_, so this has to stay below the body comparisons.
  EXPECT_FALSE(serveVideo(write("empty.mp4", 0), std::nullopt));
  EXPECT_FALSE(serveVideo(dir_.string(), std::nullopt));  // a folder is no video
}

TEST_F(VideoFileTest, SmallFileWithoutRangeIsA200OfTheWholeFile) {
  const auto path = write("clip.mp4", 3000);
  const auto reply = serveVideo(path, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, content_);
  // Content-Range is sent with a 200 as well, covering the whole file.
  EXPECT_EQ(reply->headers[3].second, "bytes 0-2999/3000");
}

TEST_F(VideoFileTest, StreamReadsItsPlanInBlocksToTheEndOfTheRange) {
  // 9437201 bytes, which is more than two pieces, so a stream that stopped at the piece limit
  // would come up short.
  const auto path = write("clip.mkv", 9 * kMiB + 17);
  auto stream = VideoStream::open(path, "bytes=1000-", RangePolicy::toRangeEnd);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 206);
  EXPECT_EQ(stream->plan().length, 9 * kMiB + 17 - 1000);
  EXPECT_EQ(stream->headers()[0].second, "video/x-matroska");
  EXPECT_EQ(stream->headers()[2].second, std::to_string(9 * kMiB + 17 - 1000));
  EXPECT_EQ(stream->headers()[3].second, "bytes 1000-9437200/9437201");
  std::string all;
  // The offset counts from the start of the plan, not of the file: read(0) returns file byte 1000.
  // Full blocks would make eight of 1 MiB and a last one of 1047593 bytes; the next read is empty
  // and ends the loop. Advancing by the size received keeps the loop right for shorter blocks too.
  for (std::int64_t at = 0;;) {
    const auto block = stream->read(at, kMiB);
    if (block.empty()) break;
    EXPECT_LE(static_cast<std::int64_t>(block.size()), kMiB);
    all += block;
    at += static_cast<std::int64_t>(block.size());
  }
  // Checks both ends at once: an extra byte after the range or a gap between blocks would break
  // the equality.
  EXPECT_EQ(all, bytes(1000, 9 * kMiB + 17 - 1000));

  auto whole = VideoStream::open(path, std::nullopt, RangePolicy::toRangeEnd);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status(), 200);
  EXPECT_EQ(whole->plan().length, 9 * kMiB + 17);
  // A range starting at the file size is refused when opening, so no stream exists to be read.
  EXPECT_FALSE(VideoStream::open(path, "bytes=9437201-", RangePolicy::toRangeEnd));
}

}  // namespace
}  // namespace lw
