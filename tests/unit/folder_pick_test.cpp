/*
 * Drives pickAndScan through a fake folder chooser and checks which folder the settings remember
 * for a volume. Each test queues the chooser's answers, runs the pick as a coroutine on the manual
 * loop, then looks at the returned scan, at the entry stored under a "bm:" key and at what
 * rememberedAccess makes of that entry. The picks of one test share the fixture's hub, so
 * settings, chooser requests and the pending ask carry over from one pick to the next. Where a
 * restart matters, a second hub is built on the same settings path, after the loop has run so that
 * the background write has reached the file.
 */
#include "hub/folder_pick.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bridge/command_table.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "support/manual_loop.h"
#include "tests/support/files.h"

namespace lw {
namespace {

using lw::testing::writeFile;
using testing::FakePlatform;
using testing::TempHome;

class FolderPickTest : public ::testing::Test {
 protected:
  FolderPickTest() : hub(fake.platform(), SettingsStore(home / "config/Lapwarden/settings.json")) {
    // One file lies at the root and one in DCIM, so a scan of the card finds 2 files and a scan of
    // DCIM finds 1. The UUID makes every folder on this card share the key "bm:1234-ABCD".
    card = home / "NO NAME";
    writeFile(std::filesystem::path(card) / "LOG1.XRK", "logger");
    writeFile(std::filesystem::path(card) / "DCIM" / "C001.MP4", "video");
    fake.volumeIdentity.uuids[card] = "1234-ABCD";
  }

  // Runs one pick to its end with the given chooser answer, where nullopt stands for a cancel.
  std::optional<DriveScan> pick(std::optional<std::string> answer) {
    fake.folderPicker.answers.push_back(std::move(answer));
    std::optional<DriveScan> result;
    bool done = false;
    // The lambda captures nothing and takes references as parameters, because a coroutine's
    // captures live in the lambda object, which is gone once this statement ends. The locals it
    // refers to last until the loop has run.
    spawn([](MacHub& h, std::optional<DriveScan>& out, bool& finished) -> Task<void> {
      out = co_await pickAndScan(h);
      finished = true;
    }(hub, result, done));
    loop.runUntilIdle();
    // An empty result alone could also mean a pick that never finished, so the flag tells a cancel
    // from a stuck coroutine.
    EXPECT_TRUE(done);
    return result;
  }

  // What a fresh launch would read back from the settings file.
  std::optional<Json> stored(const std::string& key) { return SettingsStore(hub.settings().path()).get(key); }

  // Members are built in this order and destroyed in reverse. The hub's initialiser uses home and
  // fake, so both must stand before it.
  ManualLoop loop;
  TempHome home;
  FakePlatform fake;
  MacHub hub;
  std::string card;
};

TEST_F(FolderPickTest, ACancelledPickStoresNothingAndStillClearsTheAsk) {
  hub.setPendingAsk(card);
  EXPECT_FALSE(pick(std::nullopt));

  EXPECT_FALSE(hub.pendingAsk());
  // Nothing in the fixture writes this file, so finding it here would mean that the cancelled pick
  // saved something.
  EXPECT_FALSE(std::filesystem::exists(hub.settings().path()));
  EXPECT_FALSE(rememberedAccess(card, hub));
  // An id of 0 means that no file was registered, so no scan took place.
  EXPECT_EQ(hub.nextId(), 0);
}

TEST_F(FolderPickTest, ACancelledPickLeavesEarlierAccessAlone) {
  ASSERT_TRUE(pick(card));
  EXPECT_FALSE(pick(std::nullopt));
  EXPECT_EQ(stored("bm:1234-ABCD"), Json("."));
}

TEST_F(FolderPickTest, PickingACardsRootRemembersItByVolumeAndReturnsItsScan) {
  const auto scan = pick(card);

  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->root, card);
  EXPECT_EQ(scan->label, "NO NAME");
  EXPECT_EQ(scan->files.size(), 2u);
  EXPECT_EQ(stored("bm:1234-ABCD"), Json("."));  // the volume's root, wherever it is mounted
  EXPECT_EQ(rememberedAccess(card, hub), card);

  ASSERT_EQ(fake.folderPicker.requests.size(), 1u);
  EXPECT_EQ(fake.folderPicker.requests[0].message, "Pick the logger card, USB drive or folder");
  EXPECT_EQ(fake.folderPicker.requests[0].acceptLabel, "Import");
}

TEST_F(FolderPickTest, EveryFolderOnOneVolumeWritesTheSameKeyAndTheLastWins) {
  const auto dcim = card + "/DCIM";
  const auto scan = pick(dcim + "/");  // a trailing slash names the same folder

  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->root, dcim);
  EXPECT_EQ(scan->label, "DCIM");
  EXPECT_EQ(scan->files.size(), 1u);
  // The folder is kept relative to the volume's root: the card's path is cut off "<card>/DCIM" and
  // "DCIM" remains.
  EXPECT_EQ(stored("bm:1234-ABCD"), Json("DCIM"));
  EXPECT_EQ(bookmarkKey(dcim, hub), bookmarkKey(card, hub));
  // The card watch finds the volume through any folder picked on it.
  EXPECT_EQ(rememberedAccess(card, hub), dcim);
}

TEST_F(FolderPickTest, AKnownCardIsFoundWhereverItMountsNext) {
  ASSERT_TRUE(pick(card + "/DCIM"));
  // Out, and in again at another mount point: a second card named alike made this one "NO NAME1",
  // or another desktop mounts under /media/USER.
  for (const std::string& elsewhere : {home / "NO NAME1", home / "media/u/NO NAME"}) {
    SCOPED_TRACE(elsewhere);
    std::filesystem::create_directories(std::filesystem::path(elsewhere) / "DCIM");
    // The UUID moves to the new mount point while the old folder stays on disk, so an answer built
    // from the old path would still exist but fail the check below.
    fake.volumeIdentity.uuids.erase(card);
    fake.volumeIdentity.uuids[elsewhere] = "1234-ABCD";
    MacHub restarted(fake.platform(), SettingsStore(hub.settings().path()));
    // The stored "DCIM" is joined to the root asked about, not to the root it was picked under.
    EXPECT_EQ(rememberedAccess(elsewhere, restarted), elsewhere + "/DCIM");
    fake.volumeIdentity.uuids.erase(elsewhere);
    fake.volumeIdentity.uuids[card] = "1234-ABCD";
  }
}

TEST_F(FolderPickTest, AFolderStoredAsAnAbsolutePathStillCounts) {
  // Settings written before folders were kept below their volume's root.
  hub.settings().set("bm:1234-ABCD", card + "/DCIM");
  loop.runUntilIdle();  // the write runs in the background
  MacHub restarted(fake.platform(), SettingsStore(hub.settings().path()));
  // An absolute entry is returned as it stands and is not joined to the volume's root.
  EXPECT_EQ(rememberedAccess(card, restarted), card + "/DCIM");
}

TEST_F(FolderPickTest, APathThatIsNotUtf8IsRememberedExactlyAcrossARestart) {
  const auto plain = home / "Cl\xe9 USB";  // Latin-1, no UUID: keyed by its path
  writeFile(std::filesystem::path(plain) / "RUN.VBO", "data");
  ASSERT_TRUE(pick(plain));

  MacHub restarted(fake.platform(), SettingsStore(hub.settings().path()));
  // Both the key and the value carry the raw byte, so each has to survive the trip through the
  // JSON file.
  EXPECT_EQ(restarted.settings().get("bm:" + plain), Json(plain));
  EXPECT_EQ(rememberedAccess(plain, restarted), plain);
}

TEST_F(FolderPickTest, ASecondPickWaitsForTheOpenChooserThenOpensItsOwn) {
  // With holdOpen set, a chooser stays open until answerOldest is called, which lets the second
  // pick start while the first is still waiting.
  fake.folderPicker.holdOpen = true;
  fake.folderPicker.answers = {card, std::nullopt};
  std::vector<std::optional<DriveScan>> results;
  auto start = [&] {
    spawn([](MacHub& h, std::vector<std::optional<DriveScan>>& out) -> Task<void> {
      auto scan = co_await pickAndScan(h);
      out.push_back(std::move(scan));
    }(hub, results));
  };
  hub.setPendingAsk(card);
  start();
  start();
  loop.runUntilIdle();
  ASSERT_EQ(fake.folderPicker.requests.size(), 1u) << "two choosers at once";

  // The first pick gets the card and finishes, and that lets the second open its chooser in the
  // same run of the loop, so requests grows from 1 to 2.
  fake.folderPicker.answerOldest();
  loop.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  ASSERT_EQ(fake.folderPicker.requests.size(), 2u);
  // The first pick used up the pending ask, so the second chooser opens without a start folder.
  EXPECT_EQ(fake.folderPicker.requests[0].startFolder, card);
  EXPECT_FALSE(fake.folderPicker.requests[1].startFolder);

  fake.folderPicker.answerOldest();
  loop.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(fake.folderPicker.mostOpen, 1);

  // The turn is free again: the next pick opens at once.
  fake.folderPicker.holdOpen = false;
  EXPECT_FALSE(pick(std::nullopt));
  EXPECT_EQ(fake.folderPicker.requests.size(), 3u);
}

TEST_F(FolderPickTest, AVolumeWithoutUUIDIsKeyedByPathSoOnlyItsRootMatchesLater) {
  const auto plain = home / "USB";
  writeFile(std::filesystem::path(plain) / "sub" / "RUN.VBO", "data");

  ASSERT_TRUE(pick(plain + "/sub"));
  // Without a UUID the picked path serves as both key and value, so a lookup by the volume's root
  // finds no entry until the root itself has been picked.
  EXPECT_EQ(stored("bm:" + plain + "/sub"), Json(plain + "/sub"));
  EXPECT_FALSE(rememberedAccess(plain, hub));

  ASSERT_TRUE(pick(plain));
  EXPECT_EQ(stored("bm:" + plain), Json(plain));
  EXPECT_EQ(rememberedAccess(plain, hub), plain);
}

TEST_F(FolderPickTest, RememberedAccessNeedsAStoredFolderThatStillExists) {
  writeFile(std::filesystem::path(card) / "NOTES.TXT", "a file, not a folder");
  struct Case {
    const char* name;
    std::optional<Json> value;
  };
  // A stored value counts only if it is a string naming an existing folder. The last case holds a
  // path that does exist, so it can fail only for being an object.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt},
      {"folder removed", Json(card + "/GONE")},
      {"a file, not a folder", Json(card + "/NOTES.TXT")},
      {"empty path", Json("")},
      {"not a string", Json::object({{"path", card}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A settings file of its own keeps one case's entry from reaching the next.
    TempHome freshHome;
    MacHub fresh(fake.platform(), SettingsStore(freshHome / "settings.json"));
    // The loop is not run after this, so the lookup works on the value held in memory, not on the
    // file.
    if (c.value) fresh.settings().set("bm:1234-ABCD", *c.value);
    EXPECT_FALSE(rememberedAccess(card, fresh));
  }
}

TEST_F(FolderPickTest, TheAskedForCardIsTheStartFolderOnlyOnce) {
  hub.setPendingAsk(card);
  ASSERT_TRUE(pick(card));
  // The first pick has already taken the ask, so this one has to open without a start folder.
  ASSERT_TRUE(pick(card));

  ASSERT_EQ(fake.folderPicker.requests.size(), 2u);
  EXPECT_EQ(fake.folderPicker.requests[0].startFolder, card);
  EXPECT_FALSE(fake.folderPicker.requests[1].startFolder);
  EXPECT_FALSE(hub.pendingAsk());
}

TEST_F(FolderPickTest, PickAndScanCommandAnswersTheScanObjectOrNull) {
  CommandTable table;
  registerImporterCommands(table);
  // Runs the command through the table, as a page's call by name would, and returns whatever it
  // answered. An empty optional means the command never finished.
  auto run = [&] {
    std::optional<CommandResult> result;
    spawn([](const CommandTable& t, MacHub& h, std::optional<CommandResult>& out) -> Task<void> {
      out = co_await t.run("pick_and_scan", Json::object(), h);
    }(table, hub, result));
    loop.runUntilIdle();
    return result;
  };

  fake.folderPicker.answers.push_back(card);
  const auto picked = run();
  ASSERT_TRUE(picked);
  ASSERT_TRUE(std::holds_alternative<Json>(*picked));
  const Json& scan = std::get<Json>(*picked);
  EXPECT_EQ(scan["root"], card);
  EXPECT_EQ(scan["label"], "NO NAME");
  EXPECT_EQ(scan["files"].size(), 2u);

  // No answer is queued this time, which the fake chooser treats as a cancel. The command then
  // succeeds with a JSON null and does not report an error.
  const auto cancelled = run();
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(std::holds_alternative<Json>(*cancelled));
  EXPECT_TRUE(std::get<Json>(*cancelled).is_null());
}

}  // namespace
}  // namespace lw
