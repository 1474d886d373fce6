/*
 * Pins down how a list of kept videos is stored, shown and trimmed. The first tests pass text
 * straight through encodeSaved and decodeSaved; the later ones drive a KeptLibrary through a
 * fixture that counts its announcements and supplies its clock and free space. Calls such as
 * setPrefs and remove change the list or the preferences in memory at once, while the state file
 * is written as background work on a loop that moves when a test runs it. A test therefore settles
 * the loop before it reads that file back.
 */
#include "kept/kept_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "support/json.h"
#include "support/manual_loop.h"
#include "support/user_folders.h"
#include "tests/support/files.h"

namespace lw {
namespace {

using lw::testing::readText;
using lw::testing::writeFile;
using testing::ScopedEnv;
using testing::startDetached;
using testing::TempFolder;
using testing::TempHome;

// Two items made from one vid share a file name unless a test changes it. The added time ends in
// .75, which a double holds exactly, so it can be compared as text.
Item itemOf(std::string vid, std::int64_t size = 10, std::int64_t sent = 0) {
  Item item;
  item.vid = vid;
  item.sid = "s1";
  item.name = "RACE0001.MP4";
  item.size = size;
  item.file = vid + ".mp4";
  item.token = "tok";
  item.sent = sent;
  item.added = 1700000000.75;
  return item;
}

// A library in a temporary folder, on a virtual-time loop, with its own clock.
struct Library {
  // Declared first and so destroyed last: the library below runs its background writes on this
  // loop and must be gone before it.
  ManualLoop loop;
  TempFolder root;
  KeptLibrary kept{KeptPaths{root / "videos/Lapwarden", root / "data/Lapwarden/kept-videos.json"}};
  // Wall time stands still until a test changes it; running the loop does not move it.
  double clock = 1'700'000'000.0;
  int changes = 0;
  int viewChanges = 0;
  Library() {
    kept.wallClock = [this] { return clock; };
    kept.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(123456789); };
    kept.onChange = [this] { ++changes; };
    kept.observe([this] { ++viewChanges; });
  }
  // Removals still waiting for their save end with it, not with the loop.
  ~Library() { settle(); }
  // Runs the background writes to their end.
  void settle() { loop.runUntilIdle(); }
  // Reads the disk as it stands, so call settle() first or a save still on its way is missed.
  std::string stateText() { return readText(kept.stateFile()); }
  void touch(const std::string& name) { writeFile(kept.folder + "/" + name, "x"); }
};

// Holds the required keys and none of the optional ones. Tests swap pieces of this text by exact
// match, so respelling it, even by a space, breaks their searches.
const char* kGoodItem =
    R"({"vid":"a","sid":"s","name":"n","size":10,"file":"a.mp4","token":"t","sent":0,"added":1.5})";

// Pastes the items in as they are, so the caller supplies the commas. The default preferences
// differ from the library's own in every value (true, 30, false), which lets a test tell a loaded
// file from untouched defaults.
std::string fileWith(const std::string& items,
                     const std::string& prefs = R"({"auto":false,"keep_days":7,"paused":true})") {
  return R"({"items":[)" + items + R"(],"prefs":)" + prefs + "}";
}

// The text is compared byte for byte, so key order is part of the format: done_at goes between
// sent and added, and error comes last in its item.
TEST(KeptStateFileTest, WritesCompactKeysInOrderAndLeavesOutAbsentOptionals) {
  Saved saved;
  saved.items.push_back(itemOf("a"));
  Item done = itemOf("b", 20, 20);
  done.done_at = 1700000100.5;
  done.error = "oops";
  saved.items.push_back(done);
  EXPECT_EQ(encodeSaved(saved),
            R"({"items":[{"vid":"a","sid":"s1","name":"RACE0001.MP4","size":10,"file":"a.mp4","token":"tok",)"
            R"("sent":0,"added":1700000000.75},{"vid":"b","sid":"s1","name":"RACE0001.MP4","size":20,)"
            R"("file":"b.mp4","token":"tok","sent":20,"done_at":1700000100.5,"added":1700000000.75,)"
            R"("error":"oops"}],"prefs":{"auto":true,"keep_days":30,"paused":false}})");
  const auto back = decodeSaved(encodeSaved(saved));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_FALSE(back->items[0].done_at);
  EXPECT_FALSE(back->items[0].error);
  EXPECT_EQ(back->items[1].done_at, 1700000100.5);
  EXPECT_EQ(back->items[1].error, "oops");
  // A whole-second time stays a number with a fraction, so it reads back as the same kind of value.
  Saved whole;
  whole.items.push_back(itemOf("c"));
  whole.items[0].added = 1700000000.0;
  EXPECT_NE(encodeSaved(whole).find(R"("added":1700000000.0)"), std::string::npos);
}

// Text that needs escaping, or is not UTF-8 (names are bytes), and numbers of every shape are written
// exactly as the JSON library writes them, so a file reads back the same whatever its values.
TEST(KeptStateFileTest, EveryValueIsWrittenAsTheJsonLibraryWritesIt) {
  // Covers control characters, a NUL inside the text, a four-byte character, stray bytes and
  // sequences cut short. The NUL entry passes its length of 5, since a string built from the bare
  // literal would stop at the NUL.
  const std::vector<std::string> texts = {"",
                                          "plain-ASCII_name 01.MP4",
                                          "quote \" and \\ backslash",
                                          "tab\tnew\nline\r\b\f",
                                          std::string("nul\0x", 5),
                                          "\x01\x1f\x7f",
                                          "caf\xc3\xa9 \xf0\x9f\x8f\x81",
                                          "bad \xff\xfe bytes",
                                          "cut \xe2\x82",
                                          "\xc3"};
  // -0.0 has to keep its sign, and 9007199254740993 is one more than 2 to the 53rd, which no
  // double can hold, so it is stored as 9007199254740992.
  const std::vector<double> numbers = {
      0.0, -0.0, 1.5, 1700000000.0, 1717236000.123456, 1e300, -2.5e-300, 9007199254740993.0};
  Saved saved;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Item item = itemOf("v" + std::to_string(i), static_cast<std::int64_t>(i) - 3, INT64_MAX - i);
    item.sid = item.name = item.file = item.token = texts[i];
    item.added = numbers[i % numbers.size()];
    // The two remainders mix the optionals: item 0 has neither, item 1 both, item 2 only an error
    // and item 3 only a done_at.
    if (i % 2) item.done_at = numbers[(i + 3) % numbers.size()];
    if (i % 3) item.error = texts[texts.size() - 1 - i];
    saved.items.push_back(item);
  }
  saved.prefs = Prefs{false, -7, true};

  // ordered_json keeps keys as inserted where plain json would sort them, so the assignments below
  // must follow the order encodeSaved writes.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : saved.items) {
    nlohmann::ordered_json o;
    o["vid"] = item.vid;
    o["sid"] = item.sid;
    o["name"] = item.name;
    o["size"] = item.size;
    o["file"] = item.file;
    o["token"] = item.token;
    o["sent"] = item.sent;
    if (item.done_at) o["done_at"] = *item.done_at;
    o["added"] = item.added;
    if (item.error) o["error"] = *item.error;
    items.push_back(o);
  }
  nlohmann::ordered_json root;
  root["items"] = items;
  root["prefs"] = {{"auto", false}, {"keep_days", -7}, {"paused", true}};
  // -1 means no line breaks or indentation, false leaves non-ASCII text unescaped, and the replace
  // handler puts U+FFFD for bytes that are not UTF-8 where the default would throw.
  EXPECT_EQ(encodeSaved(saved), root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST(KeptStateFileTest, AFileFailingAnyRuleIsRejectedWhole) {
  const std::string good = fileWith(kGoodItem);
  ASSERT_TRUE(decodeSaved(good));
  // Puts the altered item after an intact one, so a decoder that kept the good part would be
  // caught. If the searched text is not found, replace throws rather than testing an unaltered
  // item.
  auto withItem = [](const std::string& from, const std::string& to) {
    std::string item = kGoodItem;
    item.replace(item.find(from), from.size(), to);
    return fileWith(kGoodItem + std::string(",") + item);
  };
  // Whole-number fields are judged by how they are written too: 12.0 is refused although its value
  // is whole. 9223372036854775808 is one past the signed 64-bit range, 18446744073709551615 fits
  // only an unsigned one, and 1e400 is more than a double can hold.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "{"},
      {"an array", "[]"},
      {"no prefs", R"({"items":[]})"},
      {"no items", R"({"prefs":{"auto":true,"keep_days":1,"paused":false}})"},
      {"items not an array", R"({"items":{},"prefs":{"auto":true,"keep_days":1,"paused":false}})"},
      {"prefs without paused", fileWith(kGoodItem, R"({"auto":true,"keep_days":1})")},
      {"auto as a string", fileWith(kGoodItem, R"({"auto":"yes","keep_days":1,"paused":false})")},
      {"keep_days with a fraction", fileWith(kGoodItem, R"({"auto":true,"keep_days":1.5,"paused":false})")},
      {"keep_days beyond 64 bits",
       fileWith(kGoodItem, R"({"auto":true,"keep_days":9223372036854775808,"paused":false})")},
      {"an item without token", withItem(R"(,"token":"t")", "")},
      {"size 12.5", withItem(R"("size":10)", R"("size":12.5)")},
      {"size 12.0", withItem(R"("size":10)", R"("size":12.0)")},
      {"size as a string", withItem(R"("size":10)", R"("size":"10")")},
      {"sent beyond 64 bits", withItem(R"("sent":0)", R"("sent":18446744073709551615)")},
      {"a huge size", withItem(R"("size":10)", R"("size":1e300)")},
      {"added beyond a double", withItem(R"("added":1.5)", R"("added":1e400)")},
      {"vid a number", withItem(R"("vid":"a")", R"("vid":7)")},
      {"done_at a string", withItem(R"("added":1.5)", R"("added":1.5,"done_at":"now")")},
      {"error a number", withItem(R"("added":1.5)", R"("added":1.5,"error":3)")},
      {"an item that is not an object", fileWith(kGoodItem + std::string(",5"))},
  };
  for (const auto& [why, text] : bad) EXPECT_FALSE(decodeSaved(text)) << why << ": " << text;
}

// Decoding checks the kind of each value, not its sense: a path such as ../x and a negative sent
// both get through. Keeping such a path inside the folder is left to the calls that use it.
TEST(KeptStateFileTest, HandEditedButValidInputIsReadAsWritten) {
  // Duplicate vids, unknown keys, nulls for the optional keys, negative and extreme whole numbers.
  const auto saved = decodeSaved(
      R"({"extra":1,"items":[{"vid":"a","sid":"s","name":"n","size":9223372036854775807,"file":"../x",)"
      R"("token":"t","sent":-4,"added":-1e30,"done_at":null,"error":null,"more":true},)" +
      std::string(kGoodItem) + R"(],"prefs":{"auto":true,"keep_days":-9,"paused":false}})");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->items.size(), 2u);
  EXPECT_EQ(saved->items[0].size, 9223372036854775807);
  EXPECT_EQ(saved->items[0].sent, -4);
  EXPECT_FALSE(saved->items[0].done_at);
  EXPECT_FALSE(saved->items[0].error);
  EXPECT_EQ(saved->items[1].vid, "a");
  EXPECT_EQ(saved->prefs.keep_days, -9);
}

TEST(KeptLibraryTest, ARejectedFileChangesNothingAndStaysUntilTheNextSave) {
  Library lib;
  std::filesystem::create_directories(lib.root / "data/Lapwarden");
  // The first item is sound and the second has only a vid, so a loader that took items one by one
  // would leave one behind.
  const std::string bad = fileWith(std::string(kGoodItem) + R"(,{"vid":"b"})");
  writeFile(lib.kept.stateFile(), bad);
  lib.kept.load();
  EXPECT_TRUE(lib.kept.items.empty());
  EXPECT_TRUE(lib.kept.prefs.auto_);
  EXPECT_EQ(lib.kept.prefs.keep_days, 30);
  lib.settle();
  EXPECT_EQ(lib.stateText(), bad);
  // Removing a vid that is not in the list still saves, which is how the defaults come to replace
  // the rejected text.
  startDetached(lib.kept.remove("nothing"));
  lib.settle();
  EXPECT_EQ(lib.stateText(), R"({"items":[],"prefs":{"auto":true,"keep_days":30,"paused":false}})");
}

TEST(KeptLibraryTest, LoadTakesTheFileAndAMissingFileLeavesTheDefaults) {
  Library lib;
  lib.kept.load();
  EXPECT_TRUE(lib.kept.items.empty());
  EXPECT_TRUE(std::filesystem::is_directory(lib.root / "data/Lapwarden"));
  EXPECT_TRUE(std::filesystem::is_directory(lib.kept.folder));
  writeFile(lib.kept.stateFile(), fileWith(kGoodItem));
  lib.kept.load();
  ASSERT_EQ(lib.kept.items.size(), 1u);
  EXPECT_FALSE(lib.kept.prefs.auto_);
  EXPECT_EQ(lib.kept.prefs.keep_days, 7);
  EXPECT_TRUE(lib.kept.prefs.paused);
}

TEST(KeptLibraryTest, SnapshotShowsWholeSecondsAndTheDiskNowButNeverFileOrToken) {
  Library lib;
  Item a = itemOf("a", 100, 40);
  // Fractions are cut, not rounded: .99 here still shows 1700000000, and the .6 below shows
  // 1700000500.
  a.added = 1700000000.99;
  Item b = itemOf("b", 5, 5);
  b.done_at = 1700000500.6;
  b.error = "kept from the file";
  lib.kept.items = {a, b};
  lib.touch("a.mp4");
  lib.kept.status = Status{"a", 12.5, ""};
  lib.kept.force = true;
  const auto snap = lib.kept.snapshot();
  EXPECT_EQ(snap.size(), 6u);
  EXPECT_EQ(snap["folder"], lib.kept.folder);
  EXPECT_EQ(snap["free"], 123456789);
  EXPECT_EQ(snap["force"], true);
  EXPECT_EQ(snap["prefs"], (nlohmann::json{{"auto", true}, {"keep_days", 30}, {"paused", false}}));
  EXPECT_EQ(snap["status"], (nlohmann::json{{"active", "a"}, {"mbps", 12.5}, {"note", ""}}));
  const auto& items = snap["items"];
  ASSERT_EQ(items.size(), 2u);
  // Comparing the whole object, not key by key, is what makes a stray file or token fail the test.
  EXPECT_EQ(items[0], (nlohmann::json{{"vid", "a"},
                                      {"sid", "s1"},
                                      {"name", "RACE0001.MP4"},
                                      {"size", 100},
                                      {"sent", 40},
                                      {"done_at", nullptr},
                                      {"added", 1700000000},
                                      {"error", nullptr},
                                      {"here", true}}));
  EXPECT_EQ(items[1]["done_at"], 1700000500);
  EXPECT_EQ(items[1]["error"], "kept from the file");
  EXPECT_EQ(items[1]["here"], false);
  // Idle status and unknown free space are nulls.
  lib.kept.status = Status{};
  lib.kept.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
  const auto idle = lib.kept.snapshot();
  EXPECT_EQ(idle["status"], (nlohmann::json{{"active", nullptr}, {"mbps", nullptr}, {"note", ""}}));
  EXPECT_TRUE(idle["free"].is_null());
  // The real free-space reader answers for a real folder and says nothing for a missing one.
  EXPECT_TRUE(freeSpaceAt(lib.kept.folder).has_value());
  EXPECT_FALSE(freeSpaceAt(lib.root / "missing").has_value());
}

// The page's event carries the snapshot written straight as text: the very text the snapshot's tree
// gives, whatever the values, and "here" as the disk says at each call.
TEST(KeptLibraryTest, SnapshotTextIsTheSnapshotsPageJson) {
  Library lib;
  Item odd = itemOf("b");
  odd.name = "quote \" tab\t bad \xff bytes caf\xc3\xa9";
  odd.error = "ctl \x01 \\";
  odd.done_at = 1e300;
  odd.added = -1.75;
  Item outside = itemOf("c");
  outside.file = "../c.mp4";
  lib.kept.items = {itemOf("a"), odd, outside, itemOf("a")};
  // Compares text written directly with text made from the tree, so a field changed in snapshot()
  // must change in snapshotText() too.
  const auto same = [&] { EXPECT_EQ(lib.kept.snapshotText(), pageJson(lib.kept.snapshot())); };
  same();
  lib.touch("a.mp4");
  lib.touch("b.mp4");
  lib.kept.force = true;
  lib.kept.prefs = Prefs{false, 3650, true};
  lib.kept.status = Status{"a", 12.345678901234567, "Uploading \u00B7 now"};
  same();
  // Equality alone would also hold if both forms said false, so one true is asked for by name.
  EXPECT_NE(lib.kept.snapshotText().find(R"("here":true)"), std::string::npos);
  std::filesystem::remove(lib.kept.folder + "/a.mp4");
  lib.kept.status = Status{std::nullopt, 0.1, ""};
  lib.kept.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
  same();
  std::filesystem::remove_all(lib.kept.folder);
  same();
  lib.kept.items.clear();
  same();
}

TEST(KeptLibraryTest, TimesBeyondWholeSecondsStickToTheEnds) {
  Library lib;
  Item a = itemOf("a");
  // Converting a double outside the 64-bit range to an integer is undefined in C++, and that range
  // ends near 9.2e18, so 1e30 has to be limited before the cast.
  a.added = 1e30;
  a.done_at = -1e30;
  lib.kept.items = {a};
  const auto snap = lib.kept.snapshot();
  EXPECT_EQ(snap["items"][0]["added"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(snap["items"][0]["done_at"], std::numeric_limits<std::int64_t>::min());
}

TEST(KeptLibraryTest, AFileNameThatIsNotPlainNeverReachesOutsideTheFolder) {
  Library lib;
  std::filesystem::create_directories(lib.root / "videos/outside");
  // Sits one level above the library's folder, exactly where ../victim.mp4 leads from it.
  const std::string victim = lib.root / "videos/victim.mp4";
  writeFile(victim, "precious");
  writeFile(lib.kept.folder + "/..x", "a plain name that starts with dots");
  // An empty name and a single dot would mean the folder itself and two dots its parent, while a
  // name with a NUL would be cut short by a call that takes a C string.
  for (const std::string& name :
       std::vector<std::string>{"../victim.mp4", "..", ".", "", "sub/x.mp4", std::string("a\0b", 3)}) {
    Item evil = itemOf("evil");
    evil.file = name;
    lib.kept.items = {evil};
    EXPECT_FALSE(lib.kept.videoFile("evil")) << name;
    EXPECT_EQ(lib.kept.snapshot()["items"][0]["here"], false) << name;
    startDetached(lib.kept.remove("evil"));
    EXPECT_TRUE(lib.kept.items.empty());
  }
  EXPECT_EQ(readText(victim), "precious");
  EXPECT_TRUE(std::filesystem::exists(lib.root / "videos/Lapwarden"));
  Item plain = itemOf("p");
  // Only the exact names . and .. are special; a rule that refused every leading pair of dots
  // would lose this valid file.
  plain.file = "..x";
  lib.kept.items = {plain};
  EXPECT_EQ(lib.kept.videoFile("p"), lib.kept.folder + "/..x");
}

TEST(KeptLibraryTest, PrefsClampPauseClearsForceAndEveryChangeSavesAnnouncesAndWakes) {
  Library lib;
  struct Case {
    nlohmann::json args;
    std::optional<bool> autoUpload;
    std::optional<std::int64_t> keepDays;
    std::optional<bool> paused;
    Prefs expected;
  };
  const std::vector<Case> cases = {
      {"keepDays -5", {}, -5, {}, {true, 0, false}},
      {"keepDays 99999", {}, 99999, {}, {true, 3650, false}},
      {"keepDays 3650", {}, 3650, {}, {true, 3650, false}},
      {"nothing given", {}, {}, {}, {true, 30, false}},
      {"auto off", false, {}, {}, {false, 30, false}},
      {"paused", {}, {}, true, {true, 30, true}},
  };
  for (const auto& c : cases) {
    lib.kept.prefs = Prefs{};
    lib.kept.woken = false;
    const int before = lib.changes;
    lib.kept.setPrefs(c.autoUpload, c.keepDays, c.paused);
    lib.settle();
    EXPECT_EQ(lib.kept.prefs.auto_, c.expected.auto_) << c.args;
    EXPECT_EQ(lib.kept.prefs.keep_days, c.expected.keep_days) << c.args;
    EXPECT_EQ(lib.kept.prefs.paused, c.expected.paused) << c.args;
    EXPECT_TRUE(lib.kept.woken) << c.args;
    EXPECT_EQ(lib.changes, before + 1) << c.args;
    EXPECT_EQ(decodeSaved(lib.stateText())->prefs.keep_days, c.expected.keep_days) << c.args;
  }

  lib.kept.prefs.paused = true;
  lib.kept.woken = false;
  lib.kept.uploadNow();
  EXPECT_FALSE(lib.kept.prefs.paused);
  EXPECT_TRUE(lib.kept.force);
  EXPECT_TRUE(lib.kept.woken);
  // Pausing and an immediate upload exclude each other: uploadNow cleared the pause above, and
  // pausing clears force here.
  lib.kept.setPrefs({}, {}, true);
  EXPECT_FALSE(lib.kept.force);
  EXPECT_TRUE(lib.kept.prefs.paused);
  lib.kept.uploadNow();
  lib.kept.setPrefs({}, {}, false);  // unpausing keeps an asked-for upload
  EXPECT_TRUE(lib.kept.force);
  EXPECT_EQ(lib.viewChanges, lib.changes);
}

TEST(KeptLibraryTest, RemoveDropsEveryEntryOfTheVidAndItsFileButNotWoken) {
  Library lib;
  lib.kept.items = {itemOf("a"), itemOf("b"), itemOf("a")};
  lib.kept.items[2].file = "a.mov";
  lib.touch("a.mp4");
  lib.touch("a.mov");
  lib.touch("b.mp4");
  EXPECT_EQ(lib.kept.videoFile("a"), lib.kept.folder + "/a.mp4");  // the first entry decides
  startDetached(lib.kept.remove("a"));
  lib.settle();
  ASSERT_EQ(lib.kept.items.size(), 1u);
  EXPECT_EQ(lib.kept.items[0].vid, "b");
  EXPECT_FALSE(std::filesystem::exists(lib.kept.folder + "/a.mp4"));
  EXPECT_FALSE(std::filesystem::exists(lib.kept.folder + "/a.mov"));
  EXPECT_TRUE(std::filesystem::exists(lib.kept.folder + "/b.mp4"));
  // Unlike setPrefs and uploadNow, removal does not set woken, so it cuts no wait short.
  EXPECT_FALSE(lib.kept.woken);
  EXPECT_EQ(decodeSaved(lib.stateText())->items.size(), 1u);
  // An unknown vid, and a file already gone, still save and announce.
  const int before = lib.changes;
  std::filesystem::remove(lib.kept.folder + "/b.mp4");
  startDetached(lib.kept.remove("zzz"));
  startDetached(lib.kept.remove("b"));
  EXPECT_EQ(lib.changes, before + 2);
  EXPECT_TRUE(lib.kept.items.empty());
  EXPECT_FALSE(lib.kept.videoFile("b"));
}

TEST(KeptLibraryTest, StatusLineCountsWaitingItemsInDecimalGigabytes) {
  Library lib;
  EXPECT_EQ(lib.kept.statusLine(), "No videos waiting to upload");
  Item done = itemOf("d", 9'000'000'000, 0);
  done.done_at = 1.0;
  lib.kept.items = {done};
  EXPECT_EQ(lib.kept.statusLine(), "No videos waiting to upload");
  // 3,000,000,000 less the 500,000,000 already sent is 2.5 GB; the finished 9 GB item above adds
  // nothing.
  lib.kept.items.push_back(itemOf("a", 3'000'000'000, 500'000'000));
  EXPECT_EQ(lib.kept.statusLine(), "Videos waiting to upload: 1 \u00B7 2.5 GB");
  lib.kept.items.push_back(itemOf("over", 10, 99));  // more sent than its size adds nothing
  // Brings the sum to 2,549,999,999 bytes, just under the 2.55 GB where the shown figure could
  // turn to 2.6.
  lib.kept.items.push_back(itemOf("tiny", 49'999'999, 0));
  EXPECT_EQ(lib.kept.statusLine(), "Videos waiting to upload: 3 \u00B7 2.5 GB");
  // Hand-edited extremes neither overflow nor go negative.
  lib.kept.items = {
      itemOf("x", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
      itemOf("y", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())};
  // For x, the largest value less the smallest is 2 to the 64th less 1, which fits an unsigned but
  // not a signed 64-bit number: 18,446,744,073,709,551,615 bytes. y has more sent than its size
  // and counts as zero.
  EXPECT_EQ(lib.kept.statusLine(), "Videos waiting to upload: 2 \u00B7 18446744073.7 GB");
}

TEST(KeptLibraryTest, RetentionRemovesOnlyUploadsOlderThanKeepDays) {
  Library lib;
  Item old = itemOf("old", 5, 5);
  // 30 days is 2,592,000 seconds, the exact limit under the default keep_days. An item at the
  // limit is still kept, so it takes the extra second below to expire it.
  old.done_at = lib.clock - 30 * 86400.0;
  Item waiting = itemOf("w");
  Item fresh = itemOf("fresh", 5, 5);
  fresh.done_at = lib.clock - 10;
  lib.kept.items = {old, waiting, fresh};
  lib.touch("old.mp4");
  lib.kept.pruneExpired();
  EXPECT_EQ(lib.kept.items.size(), 3u);  // exactly keep_days old stays
  lib.clock += 1;
  lib.kept.pruneExpired();
  lib.settle();
  ASSERT_EQ(lib.kept.items.size(), 2u);
  EXPECT_EQ(lib.kept.items[0].vid, "w");
  EXPECT_FALSE(std::filesystem::exists(lib.kept.folder + "/old.mp4"));
  lib.kept.prefs.keep_days = 0;
  lib.kept.pruneExpired();
  ASSERT_EQ(lib.kept.items.size(), 1u);
  EXPECT_EQ(lib.kept.items[0].vid, "w");
  // Extreme keep_days from a hand-edited file neither overflow nor expire anything early.
  Item later = itemOf("later", 5, 5);
  later.done_at = lib.clock - 1e6;
  lib.kept.items = {later};
  // Multiplied by 86400 in 64-bit whole numbers this would overflow; the item, about 11.6 days
  // old, has to stay.
  lib.kept.prefs.keep_days = std::numeric_limits<std::int64_t>::max();
  lib.kept.pruneExpired();
  EXPECT_EQ(lib.kept.items.size(), 1u);
}

TEST(KeptLibraryTest, SavesLandInOrderAndFoldWhileOneIsOnItsWay) {
  Library lib;
  lib.kept.items = {itemOf("one")};
  lib.kept.save();
  EXPECT_TRUE(lib.kept.saving());
  EXPECT_FALSE(std::filesystem::exists(lib.kept.stateFile()));  // the write is background work
  lib.kept.items = {itemOf("two")};
  lib.kept.save();
  lib.kept.items = {itemOf("three")};
  // Three saves are asked for before the loop has run once; the file must end up with the state of
  // the last, not an earlier one.
  lib.kept.save();
  lib.settle();
  EXPECT_FALSE(lib.kept.saving());
  const auto saved = decodeSaved(lib.stateText());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->items.size(), 1u);
  EXPECT_EQ(saved->items[0].vid, "three");
  // No temporary file is left beside the state file.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(lib.root / "data/Lapwarden"))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(KeptLibraryTest, AFailedWriteIsAbsorbedAndTheNextSaveTriesAgain) {
  Library lib;
  // A plain file named data makes it impossible to create the folder below it, so the write fails.
  writeFile(lib.root / "data", "a file where the folder should be");
  lib.kept.items = {itemOf("a")};
  lib.kept.save();
  lib.settle();
  // saving() must turn false after a failure too, or a later save could wait behind a write that
  // is over.
  EXPECT_FALSE(lib.kept.saving());
  // With the obstacle gone nothing exists at that path, so the next save has to create the folder
  // as well as the file.
  std::filesystem::remove(lib.root / "data");
  lib.kept.save();
  lib.settle();
  EXPECT_EQ(decodeSaved(lib.stateText())->items.size(), 1u);
}

TEST(KeptLibraryTest, TheFolderFollowsTheUsersVideosFolder) {
  TempHome home;
  struct Case {
    std::optional<std::string> userDirs;
    std::string expected;
  };
  const std::string h = home.root().path().string();
  // Spaces around the key and a trailing slash are accepted, a relative path is ignored in favour
  // of the Videos folder, and the last of two assignments wins.
  const std::vector<Case> cases = {
      {std::nullopt, h + "/Videos/Lapwarden"},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", h + "/Filme/Lapwarden"},
      {"# comment\n  XDG_VIDEOS_DIR = \"/srv/clips/\"\n", "/srv/clips/Lapwarden"},
      {"XDG_VIDEOS_DIR=\"relative/path\"\n", h + "/Videos/Lapwarden"},
      {"XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", h + "/b/Lapwarden"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", h + "/Videos/Lapwarden"},
  };
  std::filesystem::create_directories(home / "config");
  for (const auto& c : cases) {
    std::filesystem::remove(home / "config/user-dirs.dirs");
    if (c.userDirs) writeFile(home / "config/user-dirs.dirs", *c.userDirs);
    EXPECT_EQ(defaultKeptPaths().folder, c.expected) << c.userDirs.value_or("(no file)");
  }
  EXPECT_EQ(defaultKeptPaths().stateFile, h + "/data/Lapwarden/kept-videos.json");
}

}  // namespace
}  // namespace lw
