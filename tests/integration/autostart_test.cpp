// The autostart entry and the computer's name, read from and written to real files.
#include <glib.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "gtk/linux_host_info.h"
#include "gtk/xdg_autostart.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"

namespace lw::gtk {
namespace {

using lw::testing::readText;
using lw::testing::ScopedEnv;
using lw::testing::TempFolder;
using lw::testing::writeFile;

// A status of -1 means the validator never ran, 0 that it accepted the file and 1 that it refused
// it or ended abnormally. The output is what it printed, or the spawn error when it could not be
// started.
struct Validation {
  int status = -1;
  std::string output;
};

// Runs the validator found on PATH and waits for it. Where the tool is not installed the status
// stays -1, so a test expecting 0 fails and shows the spawn error instead of passing unchecked.
Validation validate(const std::string& path) {
  const gchar* argv[] = {"desktop-file-validate", path.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  Validation result;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &wait, &error)) {
    result.output = error->message;
    g_error_free(error);
    return result;
  }
  result.status = g_spawn_check_wait_status(wait, nullptr) ? 0 : 1;
  // Both streams are kept because the callers also demand empty output: a file that is accepted
  // with a warning still fails them.
  result.output = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  return result;
}

// The link names the test binary itself, which is the program a freshly written entry has to
// start.
std::string runningExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// What a desktop session makes of an Exec value: key-file string unescaping, %% to %, then the
// shell-like argument quoting.
std::string execAsLaunched(const std::string& valueInFile) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  // The raw value goes back into a minimal key file so that GLib does the string unescaping, as it
  // would for a real entry.
  const std::string text = "[Desktop Entry]\nExec=" + valueInFile + "\n";
  EXPECT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));
  g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  std::string unescaped;
  // Copies a character, then skips the second percent sign of a pair: "100%%/x" becomes "100%/x".
  // A null string from a failed read leaves the result empty.
  for (const char* c = exec; c && *c; ++c) {
    unescaped += *c;
    if (c[0] == '%' && c[1] == '%') ++c;
  }
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(unescaped.c_str(), &argc, &argv, nullptr)) return "(unparsable)";
  // A path must come out as exactly one argument. If bad quoting splits it in two, the result is
  // "(2 arguments)", which matches no expected path and shows what happened.
  std::string first = argc == 1 ? argv[0] : "(" + std::to_string(argc) + " arguments)";
  g_strfreev(argv);
  return first;
}

// Member order matters: the folder must exist before the variable is pointed into it, and the
// variable must be set before a test touches the entry, or the test would work on the real
// configuration of whoever runs it.
class AutostartTest : public ::testing::Test {
 protected:
  TempFolder home;
  ScopedEnv config{"XDG_CONFIG_HOME", home / "config"};
  XdgAutostart autostart;
};

TEST_F(AutostartTest, TheEntryPathIsUnderTheConfigHome) {
  EXPECT_EQ(XdgAutostart::entryPath(), home / "config/autostart/" LW_APP_ID ".desktop");
}

TEST_F(AutostartTest, OnWritesAValidEntryThatStartsThisProgram) {
  EXPECT_FALSE(autostart.enabled());
  autostart.setRegistered(true);
  EXPECT_TRUE(autostart.enabled());
  const auto entry = XdgAutostart::entryPath();
  const auto validation = validate(entry);
  EXPECT_EQ(validation.status, 0) << validation.output;
  EXPECT_EQ(validation.output, "");

  g_autoptr(GKeyFile) file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  // Reads the value still escaped, since execAsLaunched does the unescaping itself;
  // g_key_file_get_string here would undo it twice.
  g_autofree gchar* exec = g_key_file_get_value(file, "Desktop Entry", "Exec", nullptr);
  EXPECT_EQ(execAsLaunched(exec), runningExecutable());
  EXPECT_FALSE(g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr));
  EXPECT_TRUE(g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr));
}

// Switching off must leave the file in place, marked off by both flags, and switching on again
// must work from that hidden entry.
TEST_F(AutostartTest, OffKeepsAValidEntryThatIsHiddenAndDisabled) {
  autostart.setRegistered(true);
  autostart.setRegistered(false);
  EXPECT_FALSE(autostart.enabled());
  const auto entry = XdgAutostart::entryPath();
  const auto validation = validate(entry);
  EXPECT_EQ(validation.status, 0) << validation.output;
  EXPECT_EQ(validation.output, "");
  const auto text = readText(entry);
  // The newlines on both sides make this match a whole line, not part of a longer key or value.
  EXPECT_NE(text.find("\nHidden=true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=false\n"), std::string::npos) << text;
  autostart.setRegistered(true);
  EXPECT_TRUE(autostart.enabled());
}

// One autostart object serves all the cases while the file changes beneath it, so an answer
// remembered from an earlier case would fail.
TEST_F(AutostartTest, EnabledReadsTheEntryBackEveryTime) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool enabled;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=Lapwarden\nExec=lapwarden\n";
  // Either flag alone is enough to disable. A flag that is not a boolean counts as unset, while a
  // file without the entry group, or one that does not parse, counts as no entry.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, false},
      {"plain entry", head, true},
      {"hidden", head + "Hidden=true\n", false},
      {"not hidden", head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"disabled for GNOME", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"unreadable flag", head + "Hidden=maybe\n", true},
      {"no entry group", "[Other]\nHidden=false\n", false},
      {"not a key file", "just some text\n", false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that "no entry" really has none; removing a file that is
    // not there is not an error.
    std::filesystem::remove(XdgAutostart::entryPath());
    if (c.text) writeFile(XdgAutostart::entryPath(), *c.text);
    EXPECT_EQ(autostart.enabled(), c.enabled) << c.name;
  }
}

TEST_F(AutostartTest, AnEntryThatCannotBeWrittenThrows) {
  // A regular file occupies the folder's name, so creating the entry fails even for root, whom
  // permission bits would not stop.
  writeFile(home / "config/autostart", "a file where the folder should be");
  EXPECT_THROW(autostart.setRegistered(true), std::system_error);
  EXPECT_FALSE(autostart.enabled());
}

TEST(DesktopExecArgumentTest, QuotesEveryPathSoTheSessionStartsExactlyIt) {
  for (const std::string path :
       {"/usr/bin/lapwarden", "/opt/My App/lapwarden", "/home/u/100%/lapwarden",
        "/home/u/a\"b$c`d\\e/lapwarden", "/home/u/it's/lapwarden", "/tmp/x;rm -rf ~"}) {
    // A round trip: quoting and then launching must give back the same path. For
    // "/home/u/100%/lapwarden" the percent sign has to be doubled on the way out to survive.
    EXPECT_EQ(execAsLaunched(desktopExecArgument(path)), path);
  }
  // Pins the quotes on a plain path, which the round trip alone would also accept without them.
  EXPECT_EQ(desktopExecArgument("/usr/bin/lapwarden"), "\"/usr/bin/lapwarden\"");
}

// ---- the computer's name

std::string hostName() {
  // The spare zeroed byte keeps the name terminated even if the call fills all the space it is
  // given.
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(HostInfoTest, ReadsThePrettyHostNameWithShellQuoting) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  // The last assignment wins, commented lines and longer key names do not match, and blanks and a
  // carriage return around the value are dropped. A key with nothing after it gives an empty
  // string, unlike an absent key, which gives no value.
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=Trackside\n", "Trackside"},
      {"PRETTY_HOSTNAME=\"Lennart's Laptop\"\n", "Lennart's Laptop"},
      {"PRETTY_HOSTNAME='Pit \"Wall\"'\n", "Pit \"Wall\""},
      {"PRETTY_HOSTNAME=\"a \\\"b\\\" \\$c \\\\ d\"\n", "a \"b\" $c \\ d"},
      {"PRETTY_HOSTNAME=Pit\\ Lane\n", "Pit Lane"},
      {"# PRETTY_HOSTNAME=old\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Caf\u00e9 \U0001F3CE\"\n",
       "Caf\u00e9 \U0001F3CE"},
      {"  PRETTY_HOSTNAME = spaced  \r\n", "spaced"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"PRETTY_HOSTNAME=\n", ""},
      {"HOSTNAME=box\nPRETTY_HOSTNAMES=no\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(envFileValue(c.text, "PRETTY_HOSTNAME"), c.value) << c.text;
}

TEST(HostInfoTest, FallsBackToTheHostName) {
  TempFolder folder;
  struct Case {
    std::optional<std::string> machineInfo;
    std::string name;
  };
  // An empty pretty name falls back just as a missing key or file does, although envFileValue
  // tells these apart.
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Trackside Laptop\"\n", "Trackside Laptop"},
      {"PRETTY_HOSTNAME=\"\"\n", hostName()},
      {"CHASSIS=laptop\n", hostName()},
      {std::nullopt, hostName()},
  };
  for (const auto& c : cases) {
    const auto path = folder / "machine-info";
    std::filesystem::remove(path);
    if (c.machineInfo) writeFile(path, *c.machineInfo);
    EXPECT_EQ(LinuxHostInfo(path).deviceName(), c.name) << c.machineInfo.value_or("(no file)");
  }
}

}  // namespace
}  // namespace lw::gtk
