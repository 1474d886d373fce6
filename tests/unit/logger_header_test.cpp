/*
 * Builds small byte images of logger files and checks how header values are found and decoded in
 * them. One builder makes the records, and tables of them feed both the single-tag lookup and the
 * whole-header reader. The whole-file result then serves as the reference for the incremental
 * reader, which gets the same bytes in blocks of many sizes and has to agree. Text decoding is
 * compared with ICU. The constants are built in the order they appear, so a table has to come
 * after the marker and strings it uses.
 */
#include "importer/logger_header.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace lw {
namespace {

using Data = std::vector<std::uint8_t>;

// prefix + number + suffix, appended in order (prepending to a temporary trips a GCC 12 warning)
std::string numbered(const char* prefix, long long n, const char* suffix = "") {
  std::string s = prefix;
  s += std::to_string(n);
  s += suffix;
  return s;
}

Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// Takes the left side by value, so a chain of records and filler extends its own buffer and leaves
// named constants such as kMarker unchanged.
Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "<h" tag, one byte, L (signed little-endian), one byte, the closing byte, then the value.
Data record(std::string_view tag, std::int32_t length, std::string_view value, char close = '>') {
  // The head is 12 bytes: 2 for <h, 3 for the tag, 1 filler, 4 for L, 1 filler and the closing
  // byte. L is written as given and need not match the value, which is how malformed records are
  // made.
  Data r = bytes("<h");
  r = r + bytes(tag);
  r.push_back('?');
  // Going through unsigned keeps the shifts well defined for negative lengths: -4 becomes
  // 0xFFFFFFFC and is stored as FC FF FF FF.
  const auto u = static_cast<std::uint32_t>(length);
  for (int shift = 0; shift < 32; shift += 8) r.push_back(static_cast<std::uint8_t>(u >> shift));
  r.push_back('?');
  r.push_back(static_cast<std::uint8_t>(close));
  return r + bytes(value);
}

// The length counts embedded zeros too, so values that hold zeros are passed as a std::string with
// an explicit size.
Data record(std::string_view tag, std::string_view value) {
  return record(tag, static_cast<std::int32_t>(value.size()), value);
}

Data filler(std::size_t n, char c = 'x') { return Data(n, static_cast<std::uint8_t>(c)); }

const Data kMarker = bytes("<hCNF");

struct TagCase {
  const char* what;
  Data data;
  const char* tag;
  // Upper bound in bytes, not characters, so it can cut a character in two.
  std::size_t limit;
  std::optional<std::string> expected;
};

class FindTagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(FindTagTest, Value) {
  const auto& c = GetParam();
  EXPECT_EQ(findTag(c.data, c.tag, c.limit), c.expected) << c.what;
}

// The letters change right at the limits: the first 64 bytes of k100 end in EFGH and the first 32
// of k40 are all t, so a cut that is one byte off shows.
const std::string k100 = std::string(60, 'd') + "EFGH" + std::string(36, 'z');
const std::string k40 = std::string(32, 't') + std::string(8, 'u');

// A record is passed over, and the search goes on, when its closing byte is wrong, L isn't
// positive or runs past the data, or the value is blank. A usable value is cut to the limit in
// bytes, ended at the first zero, decoded and trimmed. For example, 31 letters and a two-byte
// character with limit 32 keep just the byte C3, which becomes U+FFFD. The rows with 0x7fffffff
// need a bounds check that doesn't overflow when L is added to an offset.
const std::vector<TagCase> kTagCases = {
    TagCase{"plain value", record("RCR", "Ayla Brandt"), "RCR", 64, "Ayla Brandt"},
    TagCase{"other tags are not taken", record("VEH", "Kart 7"), "RCR", 64, std::nullopt},
    TagCase{"driver of L = 100 gives the first 64 bytes", record("RCR", k100), "RCR", 64, k100.substr(0, 64)},
    TagCase{"track of L = 40 gives 32 bytes", record("TRK", k40), "TRK", 32, k40.substr(0, 32)},
    TagCase{"zero padding ends the value", record("TRK", std::string("Hollow Ring\0\0\0\0\0", 16)), "TRK", 32,
            "Hollow Ring"},
    TagCase{"bytes after the padding are not used", record("TMD", std::string("01/02\0junk", 10)), "TMD", 16,
            "01/02"},
    TagCase{"value of only zero bytes is passed over",
            record("TMT", std::string(8, '\0')) + record("TMT", "10:15:00"), "TMT", 16, "10:15:00"},
    TagCase{"blank value is passed over for a later one", record("RCR", "   \t ") + record("RCR", "Sam"),
            "RCR", 64, "Sam"},
    TagCase{"blank value alone gives nothing", record("RCR", "  "), "RCR", 64, std::nullopt},
    TagCase{"first usable record wins", record("VEH", "First") + record("VEH", "Second"), "VEH", 64, "First"},
    TagCase{"wrong closing byte is passed over", record("VEH", 3, "Bad", '<') + record("VEH", "Good"), "VEH",
            64, "Good"},
    TagCase{"L = 0 is passed over", record("VEH", 0, "Zero") + record("VEH", "Good"), "VEH", 64, "Good"},
    TagCase{"negative L is passed over", record("VEH", -4, "Neg!") + record("VEH", "Good"), "VEH", 64,
            "Good"},
    TagCase{"L one past the end is passed over", record("VEH", 5, "Four"), "VEH", 64, std::nullopt},
    TagCase{"L ending exactly at the end is taken", record("VEH", 4, "Four"), "VEH", 64, "Four"},
    TagCase{"huge L near the end is passed over", record("VEH", 0x7fffffff, "tail"), "VEH", 64, std::nullopt},
    TagCase{"huge L does not hide a later record", record("VEH", 0x7fffffff, "") + record("VEH", "Kart"),
            "VEH", 64, "Kart"},
    TagCase{"a stray '<' right before the record", bytes("<<h") + record("RCR", "Lee"), "RCR", 64, "Lee"},
    TagCase{"record head in the last 12 bytes cannot hold a value", filler(3) + record("RCR", 1, ""), "RCR",
            64, std::nullopt},
    TagCase{"fewer than 12 bytes", bytes("<hRCR?\x01"), "RCR", 64, std::nullopt},
    TagCase{"invalid byte becomes U+FFFD",
            record("RCR",
                   "A\xFF"
                   "B"),
            "RCR", 64,
            "A\uFFFD"
            "B"},
    TagCase{"truncated sequence is one U+FFFD",
            record("RCR",
                   "A\xE2\x82"
                   "B"),
            "RCR", 64,
            "A\uFFFD"
            "B"},
    TagCase{"overlong lead and its tails are one U+FFFD each",
            record("RCR",
                   "\xF0\x80\x80"
                   "x"),
            "RCR", 64,
            "\uFFFD\uFFFD\uFFFD"
            "x"},
    TagCase{"surrogate code point is rejected byte by byte", record("RCR", "\xED\xA0\x80"), "RCR", 64,
            "\uFFFD\uFFFD\uFFFD"},
    TagCase{"valid multi-byte text is kept", record("RCR", "J\xC3\xBCrgen \xF0\x9F\x8F\x81"), "RCR", 64,
            "J\u00FCrgen \U0001F3C1"},
    TagCase{"a character cut by the limit ends as U+FFFD", record("TRK", std::string(31, 'a') + "\xC3\xA9"),
            "TRK", 32, std::string(31, 'a') + "\uFFFD"},
    TagCase{"a 3-byte character cut by the limit is one U+FFFD",
            record("TMD", std::string(14, '1') + "\xE2\x80\x94"), "TMD", 16, std::string(14, '1') + "\uFFFD"},
    TagCase{"spaces of every kind and tabs are trimmed",
            record("RCR",
                   "\t \xC2\xA0"
                   "Ayla\xE3\x80\x80\xE2\x80\x89 \t"),
            "RCR", 64, "Ayla"},
    TagCase{"line breaks are kept", record("RCR", "\nAyla \r\n"), "RCR", 64, "\nAyla \r\n"},
    TagCase{"inner spaces are kept", record("RCR", " Ayla  B "), "RCR", 64, "Ayla  B"}};

INSTANTIATE_TEST_SUITE_P(Records, FindTagTest, ::testing::ValuesIn(kTagCases));

struct HeaderCase {
  const char* what;
  Data data;
  bool found;
};

class HeaderMarkerTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderMarkerTest, Marker) {
  const auto& c = GetParam();
  const auto header = readLoggerHeader(c.data);
  EXPECT_EQ(header.has_value(), c.found) << c.what;
  // EXPECT lets the test go on after a mismatch, so the header is tested before it is
  // dereferenced. A marker without records gives a header with no field set, which is not the same
  // as no header.
  if (header) {
    EXPECT_EQ(*header, LoggerHeader{}) << c.what;
  }
}

// The marker may start at offsets 0 to 4095. The last accepted one occupies bytes 4095 to 4099, so
// a reader needs the first 4100 bytes to decide.
const std::vector<HeaderCase> kHeaderCases = {
    HeaderCase{"empty", {}, false},
    HeaderCase{"fewer than 5 bytes", bytes("<hCN"), false},
    HeaderCase{"marker alone", kMarker, true},
    HeaderCase{"marker at 4095", filler(4095) + kMarker + filler(100), true},
    HeaderCase{"marker at 4095, file ends with it", filler(4095) + kMarker, true},
    HeaderCase{"marker at 4096", filler(4096) + kMarker + filler(100), false},
    HeaderCase{"no marker", filler(5000), false},
    HeaderCase{"marker with a wrong letter", bytes("<hCNG") + filler(20), false}};

INSTANTIATE_TEST_SUITE_P(Window, HeaderMarkerTest, ::testing::ValuesIn(kHeaderCases));

TEST(LoggerHeaderTest, ReadsAllFiveFieldsWherePlaced) {
  // The driver record sits before the marker and the time record far beyond the first 4100 bytes.
  const Data data = record("RCR", "Ayla Brandt") + filler(10) + kMarker +
                    record("VEH", std::string("Kart 7\0\0", 8)) + record("TRK", "Hollow Ring") +
                    record("TMD", "14/06/2025") + filler(10000) + record("TMT", "10:15:00");
  const auto header = readLoggerHeader(data);
  ASSERT_TRUE(header);
  // The fields are filled by position: driver, vehicle, track, date, time, which belong to RCR,
  // VEH, TRK, TMD and TMT.
  EXPECT_EQ(*header, (LoggerHeader{"Ayla Brandt", "Kart 7", "Hollow Ring", "14/06/2025", "10:15:00"}));
  EXPECT_EQ(loggerHeaderJson(*header), (nlohmann::json{{"driver", "Ayla Brandt"},
                                                       {"vehicle", "Kart 7"},
                                                       {"track", "Hollow Ring"},
                                                       {"date", "14/06/2025"},
                                                       {"time", "10:15:00"}}));
}

TEST(LoggerHeaderTest, EachFieldTakesItsOwnFirstUsableRecord) {
  // The fields are searched independently. VEH passes over a blank value and a length of -1 to
  // reach Kart 7, TMT passes over a wrong closing byte, and RCR keeps Ayla although Sam follows.
  // TRK claims 100 bytes with 5 left and TMD is absent, so both stay empty.
  const Data data = record("VEH", "  ") + record("RCR", "Ayla") + record("RCR", "Sam") + kMarker +
                    record("VEH", -1, "Neg!") + record("TMT", 3, "9:1", '!') + record("VEH", "Kart 7") +
                    record("TMT", "10:15") + record("TRK", 100, "short");
  const auto header = readLoggerHeader(data);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (LoggerHeader{"Ayla", "Kart 7", std::nullopt, std::nullopt, "10:15"}));
}

TEST(LoggerHeaderTest, MissingFieldsAreNullInJson) {
  const auto header = readLoggerHeader(kMarker + record("TRK", "Hollow Ring"));
  ASSERT_TRUE(header);
  // Missing fields keep their key with a null value, so the JSON has the same five keys whatever
  // was found.
  EXPECT_EQ(loggerHeaderJson(*header), (nlohmann::json{{"driver", nullptr},
                                                       {"vehicle", nullptr},
                                                       {"track", "Hollow Ring"},
                                                       {"date", nullptr},
                                                       {"time", nullptr}}));
}

// In a large file the records lie anywhere: for each field the earliest usable one counts, wherever
// the reader divides its work.
TEST(LoggerHeaderTest, LargeFileGivesEachFieldItsEarliestUsableRecord) {
  // Five fields times 8 MiB, so the last one, TMT, still has a range of its own from 32 MiB on.
  const std::size_t size = 40u << 20;
  Data data(size, 'x');
  std::copy(kMarker.begin(), kMarker.end(), data.begin());
  const char* tags[] = {"RCR", "VEH", "TRK", "TMD", "TMT"};
  std::optional<std::pair<std::size_t, std::string>> earliest[5];
  // Field f lies only beyond f × 8 MiB, so the later fields are found only deep in the file.
  auto place = [&](std::size_t at, int field, bool usable, const std::string& value) {
    if (at < static_cast<std::size_t>(field) * (8u << 20)) return;
    // An unusable record differs just in its closing byte, so a reader that ignored that byte
    // would report a value from too early in the file.
    Data r = usable ? record(tags[field], value)
                    : record(tags[field], static_cast<std::int32_t>(value.size()), value, '<');
    // A failed ASSERT leaves just the lambda, not the test, and needs the lambda to return
    // nothing.
    ASSERT_LE(at + r.size(), size);
    std::copy(r.begin(), r.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    // The scattered records don't come in file order, so the lowest offset is kept rather than the
    // first one placed.
    if (usable && (!earliest[field] || at < earliest[field]->first)) earliest[field] = {at, value};
  };
  // Records just before, across and just after every power-of-two boundary from 1 MiB up and every
  // multiple of 1 MiB, then scattered ones (never overlapping: each record is under 20 bytes).
  int n = 0;
  for (std::size_t edge = 1u << 20; edge < size; edge += 1u << 20) {
    // A record here is 12 bytes of head and up to 7 of value. The one at edge - 48 ends before the
    // boundary, the one at edge - 1 has a single byte in front of it, and the one at edge + 40
    // starts clear of both.
    for (const std::size_t at : {edge - 48, edge - 1, edge + 40}) {
      // 5 and 3 share no factor, so over the run each field gets both usable and spoiled records.
      place(at, n % 5, n % 3 != 0, numbered("edge", n));
      ++n;
    }
  }
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> where(4096 / 128, (size - 256) / 128);
  std::set<std::size_t> used;
  while (used.size() < 200) {
    // Scattered records start at 100 modulo 128 and take up to 16 bytes, so they fill 100 to 115.
    // The boundary records start at 80, 127 and 40 modulo 128 and take up to 19, so the two kinds
    // can't meet. The lowest offset is 32 * 128 + 100 = 4196, well past the marker.
    const std::size_t at = where(rng) * 128 + 100;
    // A repeated offset is drawn again, since a second record would overwrite the first while
    // earliest still held its value.
    if (!used.insert(at).second) continue;
    place(at, static_cast<int>(rng() % 5), rng() % 4 != 0, numbered("v", n++));
  }
  const auto header = readLoggerHeader(data);
  ASSERT_TRUE(header);
  // Must keep the order of tags, because the index f ties this array, tags and earliest together.
  const std::optional<std::string>* got[] = {&header->driver, &header->vehicle, &header->track, &header->date,
                                             &header->time};
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(*got[f], earliest[f] ? std::optional(earliest[f]->second) : std::nullopt) << tags[f];
  }
}

// ICU's conversion with U+FFFD substitution follows the same maximal-subpart rule.
std::string icuDecode(const Data& in) {
  // n bytes of UTF-8 give at most n UTF-16 units, even if each bad byte becomes U+FFFD; one more
  // leaves room for the terminator.
  std::u16string wide(in.size() + 1, u'\0');
  int32_t wideLen = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLen,
                       reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), 0xFFFD,
                       nullptr, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out(4 * in.size() + 4, '\0');
  int32_t outLen = 0;
  // ICU calls return at once when the status already holds a failure, so it is reset between the
  // two conversions.
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLen, wide.data(), wideLen, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  // The buffer is larger than the text, and its trailing zeros would count in the comparison.
  out.resize(static_cast<std::size_t>(outLen));
  return out;
}

TEST(LoggerHeaderTest, DecodingAgreesWithIcuOnMixedValidAndInvalidBytes) {
  // Bytes at the edges of every UTF-8 range, framed by letters so trimming plays no part.
  const std::uint8_t alphabet[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                   0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(20250614);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 10);
  for (int round = 0; round < 20000; ++round) {
    Data value{'x'};
    // Values come to 2 to 12 bytes, far below the limit of 64, and the alphabet has no zero byte.
    // Neither the cut nor the padding rule can shorten them, so just the decoding is compared.
    for (int i = length(rng); i > 0; --i) value.push_back(alphabet[pick(rng)]);
    value.push_back('x');
    const std::string text(value.begin(), value.end());
    const auto got = findTag(record("RCR", text), "RCR", 64);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, icuDecode(value)) << ::testing::PrintToString(value);
  }
}

// The header read from a file handed over in blocks of the given sizes (the last size repeats).
std::optional<LoggerHeader> readInBlocks(const Data& data, const std::vector<std::size_t>& sizes) {
  LoggerHeaderReader reader(data.size());
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The inner min repeats the last entry: {3, 1} feeds 3 bytes, then 1 at a time. The list must
    // not be empty and its last size has to be above zero, or the loop might not end. The outer
    // min shortens the final block to what is left. An empty file is fed nothing and goes straight
    // to finish.
    const std::size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], data.size() - at);
    reader.feed(std::span<const std::uint8_t>(data.data() + at, n));
    at += n;
  }
  return reader.finish();
}

// Block sizes around the bytes one record start needs (12 + 64), a byte at a time, uneven mixes.
const std::vector<std::vector<std::size_t>> kSplits = {{1},  {2},        {3, 1},    {5},    {7, 13},
                                                       {11}, {12},       {13},      {75},   {76},
                                                       {77}, {1, 80, 2}, {4099, 1}, {4100}, {1 << 16}};

TEST(LoggerHeaderReaderTest, BlocksOfAnySizeGiveTheWholeFileResultOnEveryTableCase) {
  std::vector<std::pair<std::string, Data>> files;
  for (const auto& c : kTagCases) {
    // With the marker in front, before the record and at the end, so the fields count.
    files.emplace_back(c.what, kMarker + c.data);
    files.emplace_back(std::string(c.what) + ", marker after", c.data + kMarker);
    files.emplace_back(std::string(c.what) + ", twice", kMarker + c.data + filler(70) + c.data);
  }
  for (const auto& c : kHeaderCases) files.emplace_back(c.what, c.data);
  for (const auto& [what, data] : files) {
    // The reference is the whole-file reader on the same bytes, not the table's expected value, so
    // this checks agreement and the table tests check the values. Two empty results count as
    // equal.
    const auto whole = readLoggerHeader(data);
    for (const auto& split : kSplits) {
      EXPECT_EQ(readInBlocks(data, split), whole) << what << ", first block " << split.front();
    }
  }
}

// Random files whose records straddle block boundaries, with values cut at the boundaries, records
// whose declared length reaches exactly to the end or one past it, and blank or malformed ones.
TEST(LoggerHeaderReaderTest, RandomFilesWithRecordsAcrossBlockBoundariesMatchTheWholeFileReader) {
  std::mt19937 rng(4242);
  const char* tags[] = {"RCR", "VEH", "TRK", "TMD", "TMT", "CNF"};
  for (int round = 0; round < 60; ++round) {
    const std::size_t size = 1000 + rng() % (3u << 17);
    Data data(size);
    // About a quarter of the bytes are < and a tenth are h, which makes many false record starts,
    // some of them next to a block boundary.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? '<' : rng() % 8 == 0 ? 'h' : rng());
    if (rng() % 8 != 0)
      std::copy(kMarker.begin(), kMarker.end(), data.begin() + static_cast<std::ptrdiff_t>(rng() % 4000));
    const std::size_t block = std::size_t{1} << (6 + rng() % 11);  // 64 B to 64 KiB
    for (int r = 0; r < 40; ++r) {
      std::string value(rng() % 90, 'v');
      // The eight choices include a zero, a space, a tab and the two bytes of one UTF-8 character,
      // which may or may not land side by side, so padding, blanks and broken text turn up.
      for (auto& c : value) c = static_cast<char>("ab \t\0\xC3\xA9<"[rng() % 8]);
      std::int32_t length = static_cast<std::int32_t>(value.size());
      // About one record in five gets a length from -20 to 179 unrelated to its value: negative,
      // zero, too short or reaching into the bytes that follow.
      if (rng() % 5 == 0) length = static_cast<std::int32_t>(rng() % 200) - 20;
      Data rec = record(tags[rng() % 6], length, value, rng() % 6 == 0 ? '!' : '>');
      // Near a block boundary, or ending at the very end of the file.
      std::size_t at = (rng() % (size / block + 1)) * block;
      at = at > 40 ? at - rng() % 80 : at;
      if (rng() % 10 == 0) at = size > rec.size() ? size - rec.size() : 0;
      // Later records may overwrite earlier ones, and what would fall past the end is cut off.
      // Neither matters, since the expected result is read from the finished bytes and not from
      // what was placed.
      for (std::size_t i = 0; i < rec.size() && at + i < size; ++i) data[at + i] = rec[i];
    }
    const auto whole = readLoggerHeader(data);
    EXPECT_EQ(readInBlocks(data, {block}), whole) << "round " << round;
    // Makes the cuts drift against the places where records were put: with a block of 64 they fall
    // at 63, 128 and 193 instead of 64, 128 and 192.
    EXPECT_EQ(readInBlocks(data, {block - 1, block + 1}), whole) << "round " << round;
    EXPECT_EQ(readInBlocks(data, {rng() % 100 + 1, rng() % 5000 + 1}), whole) << "round " << round;
  }
}

}  // namespace
}  // namespace lw
