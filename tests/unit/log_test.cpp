#include "support/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fakes.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "importer/drive_scan.h"
#include "support/manual_loop.h"
#include "support/state_writer.h"

namespace lw {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempFolder;

TEST(LogTest, PartsMakeOneLineOfPrintableText) {
  struct Case {
    const char* why;
    std::function<void()> write;
    log::Level level;
    std::string text;
  };
  const std::vector<Case> cases = {
      // A string literal must not turn into "true".
      {"literals and numbers", [] { log::info("upload of ", "v1", ": ", 42, " of ", 10LL, " bytes"); },
       log::Level::info, "upload of v1: 42 of 10 bytes"},
      {"every kind of part",
       [] { log::debug(std::string("a"), std::string_view("b"), 'c', true, -3, 2.5, 'd'); },
       log::Level::debug, "abctrue-32.5d"},
      {"UTF-8 stays", [] { log::warning("t\xC3\xB6k\xC2\xB7\xF0\x9F\x8F\x81"); }, log::Level::warning,
       "t\xC3\xB6k\xC2\xB7\xF0\x9F\x8F\x81"},
      // A card's file name is bytes: one with a newline must not forge a second line.
      {"control characters and stray bytes", [] { log::info("scan of NO\xFFNAME\nnext\tline\x7F"); },
       log::Level::info, "scan of NO\\xFFNAME\\x0Anext\\x09line\\x7F"},
      {"overlong, surrogate, past U+10FFFF, cut short",
       [] { log::info("\xC0\xAF|\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"); }, log::Level::info,
       "\\xC0\\xAF|\\xE0\\x80\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80|\\xE2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CapturedLog captured;
    c.write();
    const auto lines = captured.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, c.text);
  }
}

TEST(LogTest, ACaughtExceptionSaysWhatWasBeingDoneAndWhyButNeverWhatWasParsed) {
  struct Case {
    const char* why;
    std::function<void()> fail;
    std::string text;  // the whole line, or its start when `secret` is set
    std::string secret = {};
  };
  const std::vector<Case> cases = {
      {"a standard exception", [] { throw std::runtime_error("the card is gone"); },
       "reading the card failed: the card is gone"},
      {"a system error", [] { throw std::system_error(ENOSPC, std::generic_category(), "write state.json"); },
       "reading the card failed: write state.json: No space left on device"},
      {"something that is no std::exception", [] { throw 7; },
       "reading the card failed: an exception of type int"},
      // nlohmann's parse errors quote what they read: a token's file or a page message.
      {"a JSON parse error",
       [] { const auto parsed = nlohmann::json::parse(R"({"token": "SECRET-tok-1234)"); },
       "reading the card failed: JSON parse error 101 at byte", "SECRET-tok-1234"},
      {"a JSON text that is not UTF-8",
       [] { const auto text = nlohmann::json("SECRET-tok-1234\xFF").dump(); },
       "reading the card failed: JSON text that is not UTF-8", "SECRET-tok-1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CapturedLog captured;
    try {
      c.fail();
      ADD_FAILURE() << "nothing was thrown";
    } catch (...) {
      log::caught(log::Level::info, "reading the card");
    }
    const auto lines = captured.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::info);
    if (c.secret.empty()) {
      EXPECT_EQ(lines[0].text, c.text);
    } else {
      EXPECT_EQ(lines[0].text.rfind(c.text, 0), 0u) << lines[0].text;
      EXPECT_EQ(lines[0].text.find(c.secret), std::string::npos) << lines[0].text;
    }
  }
}

// Unit tests and tools have no desktop to route to: the lines go to stderr, filtered as the desktop does.
TEST(LogTest, WithoutARouteInfoAndWarningsGoToStderrAndDebugOnlyWhenAsked) {
  struct Case {
    std::optional<std::string> debugDomains;
    bool debugShown;
  };
  const Case cases[] = {{std::nullopt, false}, {"Gtk", false}, {"Gtk Lapwarden", true}, {"all", true}};
  const log::Sink previous = log::setSink(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debugDomains.value_or("(unset)"));
    ScopedEnv env("G_MESSAGES_DEBUG", c.debugDomains);
    ::testing::internal::CaptureStderr();
    log::debug("a routine step");
    log::info("an outcome");
    log::warning("a failure");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string expected = std::string(c.debugShown ? "lapwarden: debug: a routine step\n" : "") +
                                 "lapwarden: info: an outcome\nlapwarden: warning: a failure\n";
    EXPECT_EQ(err, expected);
  }
  log::setSink(previous);
}

TEST(LogOutcomeTest, AFailedStateSaveIsOneWarningWithItsErrnoText) {
  ManualLoop loop;
  TempFolder root;
  std::ofstream(root / "data") << "a file where the folder should be";
  const std::string path = root / "data/state.json";
  StateWriter writer(path, 0644, false);
  CapturedLog captured;
  writer.write("one");
  loop.runUntilIdle();
  const auto lines = captured.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warning);
  EXPECT_EQ(lines[0].text, "saving " + path + " failed: Not a directory");

  // A save that lands says nothing.
  std::filesystem::remove(root / "data");
  writer.write("two");
  loop.runUntilIdle();
  EXPECT_EQ(captured.all().size(), 1u);
}

TEST(LogOutcomeTest, AScanSaysItsLabelAndHowManyFilesItFound) {
  ManualLoop loop;
  TempFolder home;
  TempFolder card;
  MacHub hub{Platform{}, SettingsStore(home / "settings.json")};
  std::filesystem::create_directories(card.path() / "DCIM");
  for (const char* name : {"LOG.XRK", "DCIM/RACE0001.MP4", "notes.txt"}) std::ofstream(card / name) << "x";

  CapturedLog captured;
  EXPECT_EQ(scanDrive(card.path().string(), "NO NAME", hub).files.size(), 2u);
  EXPECT_TRUE(scanDrive(card / "gone", "GONE", hub).files.empty());
  const auto lines = captured.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::info);
  EXPECT_EQ(lines[0].text, "scan of NO NAME (" + card.path().string() + "): 2 files");
  EXPECT_EQ(lines[1].level, log::Level::info);
  EXPECT_EQ(lines[1].text, "scan of GONE: cannot open " + (card / "gone") + ": No such file or directory");
}

}  // namespace
}  // namespace lw
