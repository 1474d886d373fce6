/*
 * Runs the save_login and load_login commands on a MacHub built from fakes and checks where a
 * login token is kept and found. A load answers from the credential store first and turns to a
 * JSON file in the app data folder when the store has nothing. A save or clear that succeeds
 * removes that file, while a failed one leaves it as the fallback. The tests set the fake store's
 * fields or write the file by hand, run a command to its end on the manual loop, then read the
 * token back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "fakes.h"
#include "hub/login_token_store.h"
#include "hub/mac_hub.h"
#include "support/user_folders.h"

namespace lw {
namespace {

using testing::FakePlatform;
using testing::finish;
using testing::TempHome;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class LoginTokenTest : public ::testing::Test {
 protected:
  LoginTokenTest() { registerHubCommands(table); }

  CommandResult call(const std::string& cmd, Json args = Json::object()) {
    return finish(loop, table.run(cmd, std::move(args), hub));
  }
  // std::get throws when the command answers NoValue, so a load has to give Json, with null
  // standing for no token.
  Json loaded() { return std::get<Json>(call("load_login")); }

  // An ofstream does not create folders, so the folder comes first. Opening truncates, so a second
  // call replaces the text, and the temporary stream closes at the end of its statement, before a
  // command reads the file.
  void writeTokenFile(const std::string& text) {
    std::filesystem::create_directories(appDataFolder());
    std::ofstream(loginTokenFilePath(), std::ios::binary) << text;
  }
  bool tokenFileExists() { return std::filesystem::exists(loginTokenFilePath()); }

  TempHome home;
  ManualLoop loop;
  FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(home / "settings.json")};
  CommandTable table;
};

TEST_F(LoginTokenTest, KeepsTokensOfOneTo300UserPerceivedCharactersAndClearsOtherwise) {
  const std::string accented = "e\u0301";                                   // two code points
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // five code points
  const std::string flag = "\U0001F1E9\U0001F1EA";                          // two code points
  struct Case {
    std::string name;
    Json args;
    bool kept;
  };
  // The limit counts what a reader sees as one character: 299 letters plus the family of five code
  // points make 300 and are kept.
  const std::vector<Case> cases = {
      {"one letter", {{"token", "t"}}, true},
      {"300 plain", {{"token", repeat("a", 300)}}, true},
      {"301 plain", {{"token", repeat("a", 301)}}, false},
      {"300 accented letters (600 code points)", {{"token", repeat(accented, 300)}}, true},
      {"301 accented letters", {{"token", repeat(accented, 301)}}, false},
      {"299 letters and one family", {{"token", repeat("a", 299) + family}}, true},
      {"300 flags", {{"token", repeat(flag, 300)}}, true},
      {"301 flags", {{"token", repeat(flag, 301)}}, false},
      {"empty", {{"token", ""}}, false},
      {"number", {{"token", 12345}}, false},
      {"null", {{"token", nullptr}}, false},
      {"no token", Json::object(), false},
  };
  for (const auto& c : cases) {
    // Seeding a token in each round makes a refused one show as a clear; without it, null could
    // mean that the store was empty all along.
    fakes.credentials.secret = "earlier";
    EXPECT_TRUE(std::holds_alternative<NoValue>(call("save_login", c.args))) << c.name;
    const Json expected = c.kept ? c.args["token"] : Json(nullptr);
    EXPECT_EQ(loaded(), expected) << c.name;
  }
}

TEST_F(LoginTokenTest, ClearingWhenNothingIsStoredIsSilent) {
  EXPECT_TRUE(std::holds_alternative<NoValue>(call("save_login")));
  EXPECT_EQ(loaded(), Json(nullptr));
}

TEST_F(LoginTokenTest, TheFileIsReadOnlyWhenTheStoreHasNothing) {
  writeTokenFile(R"({"token":"from-file"})");
  EXPECT_EQ(loaded(), Json("from-file"));
  fakes.credentials.secret = "from-store";
  EXPECT_EQ(loaded(), Json("from-store"));
}

TEST_F(LoginTokenTest, TheFileIsDeletedAfterASuccessfulSaveOrClear) {
  // The missing token and the overlong one act as clears and drop the file just as the save does.
  // The loop ends on a clear, so the load after it finds nothing in either place.
  for (const Json& args : {Json{{"token", "new"}}, Json::object(), Json{{"token", repeat("a", 301)}}}) {
    writeTokenFile(R"({"token":"from-file"})");
    call("save_login", args);
    EXPECT_FALSE(tokenFileExists()) << args;
  }
  EXPECT_EQ(loaded(), Json(nullptr));
}

TEST_F(LoginTokenTest, AFailedSaveKeepsTheFileAndItsToken) {
  fakes.credentials.available = false;
  writeTokenFile(R"({"token":"from-file"})");
  call("save_login", {{"token", "new"}});
  call("save_login");
  EXPECT_TRUE(tokenFileExists());
  EXPECT_EQ(loaded(), Json("from-file"));
}

// Sign-out that the store took but could not confirm: the token file stays (its step did not succeed),
// yet neither the stored token nor the file's comes back.
TEST_F(LoginTokenTest, AClearTheStoreCouldNotConfirmKeepsTheFileButLoadsNothing) {
  fakes.credentials.secret = "signed-in";
  fakes.credentials.confirmsClear = false;
  writeTokenFile(R"({"token":"from-file"})");
  call("save_login");
  EXPECT_TRUE(tokenFileExists());
  EXPECT_EQ(loaded(), Json(nullptr));

  // The next sign-in replaces it all.
  fakes.credentials.confirmsClear = true;
  call("save_login", {{"token", "again"}});
  EXPECT_FALSE(tokenFileExists());
  EXPECT_EQ(loaded(), Json("again"));
}

// The store is empty here, so the load reaches the file; JSON of the wrong shape, broken JSON and
// an empty file give null instead of an error.
TEST_F(LoginTokenTest, AFileWithoutAStringTokenGivesNull) {
  for (const std::string text : {R"(["from-file"])", R"({})", R"({"token":5})", R"({"token":null})",
                                 R"({"token":["x"]})", R"("from-file")", "not json", "", R"({"token":"x")"}) {
    writeTokenFile(text);
    EXPECT_EQ(loaded(), Json(nullptr)) << text;
  }
}

TEST_F(LoginTokenTest, TheFolderIsMadeWhenMissing) {
  // Checked first, so that the folder can be credited to the load, which makes it even with
  // nothing to read.
  EXPECT_FALSE(std::filesystem::exists(appDataFolder()));
  EXPECT_EQ(loaded(), Json(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(appDataFolder()));
}

TEST_F(LoginTokenTest, WithoutACredentialStoreTheFileStillAnswers) {
  // Left at its defaults, this Platform has no credential store to save to, so the file is not
  // deleted. call() is bound to the fixture's hub, hence the direct table.run.
  Platform bare;
  MacHub bareHub(bare, SettingsStore(home / "settings.json"));
  writeTokenFile(R"({"token":"from-file"})");
  finish(loop, table.run("save_login", {{"token", "new"}}, bareHub));
  EXPECT_EQ(std::get<Json>(finish(loop, table.run("load_login", Json::object(), bareHub))),
            Json("from-file"));
}

}  // namespace
}  // namespace lw
