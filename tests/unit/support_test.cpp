/*
 * Checks the Base64, Unicode, atomic write, path and user folder helpers against fixed expected
 * values. Many tests loop over a local table and stream the failing input into the message, so one
 * broken row does not hide the others. The file tests each work in a TempFolder of their own and
 * judge the outcome from the disk through readFile and namesIn. The environment test stacks
 * ScopedEnv objects, whose scopes decide which value a call sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fakes.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/paths.h"
#include "support/unicode.h"
#include "support/user_folders.h"

namespace lw {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// A literal converts to string_view up to its first NUL, so inputs holding zero bytes are spelled
// as Bytes{...} in the tables instead.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// so a missing file shows up as a mismatch, not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Directory order is unspecified, so comparing the result with a fixed list is reliable only while
// one entry is expected, as in the tests here. Hidden names are listed too; subfolders are not
// entered.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  return names;
}

// ---- Base64

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // Lengths 0 to 6 pass through each padding case twice: one byte left over gives "==", two give
  // "=", none gives no padding. For 0xfb 0xff the bits regroup as 111110 111111 111100, which is
  // 62, 63 and 60, hence "+/8" and one "=".
  const std::vector<Case> cases = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {Bytes{0xfb, 0xff}, "+/8="},  // the two symbols of the standard alphabet, not "-" and "_"
      {Bytes{0x00, 0x00, 0x00}, "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueWithoutLineBreaks) {
  Bytes all;
  // 7 shares no factor with 256, so each run of 256 steps visits every byte value once, in
  // scattered order. The total of 768 bytes is a multiple of 3, so the text is exactly 1024
  // characters with no padding, long enough for line wrapping to show.
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<std::uint8_t>(i * 7));
  const auto text = base64Encode(all);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.size(), all.size() / 3 * 4);
  EXPECT_EQ(base64Decode(text), all);
}

TEST(Base64Test, RejectsTextThatIsNotCanonicalBase64) {
  // Covers missing and excess padding, padding before the data, data after padding, a foreign
  // symbol, white space and the URL alphabet. Each must give nullopt; skipping the odd character
  // and decoding the rest would not pass.
  for (const std::string bad :
       {"Zg", "Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!AAA", "Zm 9v", "Zm9v\n", "Zm-_"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

// ---- user-perceived characters

TEST(UnicodeTest, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // Counting bytes or code points would fail here: the family is five code points but one
  // character, and four regional indicators pair up two by two into two flags.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"e\u0301", 1},                                     // decomposed accent
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family joined by ZWJ
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},    // two flags
      {"\u1100\u1161\u11A8", 1},                          // Hangul syllable from jamo
      {"\r\n", 1},
      {"\U0001F44D\U0001F3FD", 1},  // emoji with skin tone
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

TEST(UnicodeTest, PrefixNeverCutsInsideACharacter) {
  const std::string accented = "e\u0301";
  const std::string flag = "\U0001F1E9\U0001F1EA";
  // The accented letter is three bytes, "e" plus a two-byte mark, and all three belong to the
  // first character. A count past the end returns the whole text.
  EXPECT_EQ(graphemePrefix(accented + "x", 1), accented);
  EXPECT_EQ(graphemePrefix(flag + flag + flag, 2), flag + flag);
  EXPECT_EQ(graphemePrefix("abc", 10), "abc");
  EXPECT_EQ(graphemePrefix("abc", 0), "");
}

TEST(UnicodeTest, ClassifiesAClusterByItsBaseCharacter) {
  struct Case {
    std::string cluster;
    bool letterOrNumber;
  };
  // The first code point decides, so "e" with an accent passes while the same accent alone does
  // not. Empty text and a byte that is not UTF-8 answer false.
  const std::vector<Case> cases = {
      {"a", true},           {"\u00E9", true}, {"e\u0301", true}, {"\u05D0", true},  // Hebrew letter
      {"\u0663", true},                                            // Arabic-Indic digit (Nd)
      {"\u216B", true},                                            // Roman numeral (Nl)
      {"\u00BD", true},                                            // one half (No)
      {"_", false},          {" ", false},     {"\u0301", false},  // a lone combining mark
      {"\U0001F600", false}, {"", false},      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(startsWithLetterOrNumber(c.cluster), c.letterOrNumber) << c.cluster;
}

// ---- atomic write

TEST(AtomicFileTest, WritesTheContentsWithTheRequestedModeAndLeavesNoTemporaryFile) {
  TempFolder folder;
  // The second pass writes over the file of the first, so it also shows that the new mode wins
  // over the 0600 already on disk.
  for (const unsigned mode : {0600u, 0644u}) {
    const auto path = folder / "state.json";
    writeFileAtomically(path, "{\"a\":1}", mode);
    EXPECT_EQ(readFile(path), "{\"a\":1}");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicFileTest, ReplacesAnExistingFileWhole) {
  TempFolder folder;
  const auto path = folder / "state.json";
  writeFileAtomically(path, std::string(100000, 'x'));
  // Five bytes over 100000: writing in place without truncating would leave a tail of "x" behind.
  writeFileAtomically(path, "short");
  EXPECT_EQ(readFile(path), "short");
}

TEST(AtomicFileTest, AFailedWriteThrowsAndLeavesTheOldStateAlone) {
  TempFolder folder;
  // The target is a folder: the rename fails after the temporary file was written.
  std::filesystem::create_directory(folder / "taken");
  EXPECT_THROW(writeFileAtomically(folder / "taken", "data"), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "taken"));
  // A temporary file left in this folder after the failed rename would appear as a second name.
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"taken"});
  // The folder does not exist: nothing can be created.
  EXPECT_THROW(writeFileAtomically(folder / "missing/state.json", "data"), std::system_error);
}

TEST(AtomicFileTest, MakeFoldersCreatesParentsAndFailsOverAFile) {
  TempFolder folder;
  EXPECT_TRUE(makeFolders(folder / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a/b/c"));
  EXPECT_TRUE(makeFolders(folder / "a/b/c"));  // already there
  writeFileAtomically(folder / "file", "x");
  // Failure is reported by the return value, unlike writeFileAtomically, which throws. A plain
  // file blocks the path both as its last part and as a parent.
  EXPECT_FALSE(makeFolders(folder / "file"));
  EXPECT_FALSE(makeFolders(folder / "file/sub"));
}

// ---- user folders

TEST(UserFoldersTest, ReadsTheEnvironmentOnEveryCall) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // with HOME set to /home/tester
  };
  // An absent, an empty and a relative value all fall back to .config under HOME; only the
  // absolute path is taken as given.
  const std::vector<Case> cases = {
      {std::nullopt, "/home/tester/.config"},
      {"", "/home/tester/.config"},
      {"relative/config", "/home/tester/.config"},  // XDG folders must be absolute
      {"/tmp/cfg", "/tmp/cfg"},
  };
  ScopedEnv home("HOME", "/home/tester");
  for (const auto& c : cases) {
    // Scoped to the loop body, so one case's value ends before the next is set.
    ScopedEnv config("XDG_CONFIG_HOME", c.value);
    EXPECT_EQ(configHome(), c.expected);
    EXPECT_EQ(appConfigFolder(), c.expected + "/Lapwarden");
  }
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(dataHome(), "/home/tester/.local/share");
  EXPECT_EQ(appDataFolder(), "/home/tester/.local/share/Lapwarden");
  EXPECT_EQ(cacheHome(), "/home/tester/.cache");
  // Changing HOME after the earlier calls proves that nothing is cached between them. Locals are
  // destroyed in reverse order, so this override ends before the outer one.
  ScopedEnv otherHome("HOME", "/home/other");
  EXPECT_EQ(homeFolder(), "/home/other");
  EXPECT_EQ(appDataFolder(), "/home/other/.local/share/Lapwarden");
}

TEST(UnicodeTest, ComposesDecomposedAccentsAndLeavesOtherTextAlone) {
  struct Case {
    std::string text, composed;
  };
  // The first row shrinks from three bytes to two for its accented letter; the joined emoji must
  // keep its ZWJ.
  const Case cases[] = {
      {"e\u0301cran2", "\u00E9cran2"},
      {"\u00E9cran2", "\u00E9cran2"},
      {"Lapwarden \u00B7 live", "Lapwarden \u00B7 live"},
      {"\U0001F3C1\u200D\U0001F3CE", "\U0001F3C1\u200D\U0001F3CE"},
      {"Caf\xe9", "Caf\xe9"},  // not UTF-8: as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(composedForm(c.text), c.composed) << ::testing::PrintToString(c.text);
}

TEST(UnicodeTest, TellsWellFormedUtf8FromOtherBytes) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The rejected sequences have plausible lead and continuation bytes but bad values: c0 af yields
  // 0x2F, which fits one byte; ed a0 80 yields 0xD800; f4 90 80 80 yields 0x110000. The last row
  // needs an explicit length because a plain literal would stop at its NUL.
  const Case cases[] = {
      {"", true},
      {"NO NAME", true},
      {"Caf\u00e9 \U0001F3C1", true},
      {"Caf\xe9", false},           // Latin-1
      {"\xc3", false},              // cut inside a character
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a UTF-16 surrogate written as UTF-8
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(PathsTest, TrailingSlashesAndTheLastComponent) {
  struct Case {
    std::string path, trimmed, last;
  };
  // A path of slashes alone keeps one, so the root never becomes empty. Both functions receive the
  // untrimmed path, so lastPathComponent has to cope with trailing slashes itself, and bytes that
  // are not UTF-8 pass through unchanged.
  const Case cases[] = {
      {"/media/u/NO NAME", "/media/u/NO NAME", "NO NAME"},
      {"/media/u/NO NAME//", "/media/u/NO NAME", "NO NAME"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"/Caf\xe9/", "/Caf\xe9", "Caf\xe9"},
      {"card", "card", "card"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutTrailingSlashes(c.path), c.trimmed) << c.path;
    EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
  }
}

TEST(BuildTest, FileOffsetsAre64BitsInEveryTarget) {
#if defined(_FILE_OFFSET_BITS)
  EXPECT_EQ(_FILE_OFFSET_BITS, 64);
#else
  ADD_FAILURE() << "_FILE_OFFSET_BITS is not set for this target";
#endif
  // With a 32-bit off_t, offsets stop at 2147483647, just under 2 GiB. The setting also changes
  // type layouts, so code sharing such types must be built with the same value.
  EXPECT_EQ(sizeof(off_t), 8u);
}

}  // namespace
}  // namespace lw
