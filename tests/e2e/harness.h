#pragma once
// End-to-end harness: the real app on a private desktop of its own.
//
// Each test gets fresh temporary HOME and XDG_{CONFIG,DATA,CACHE,RUNTIME}_HOME folders, a display of its
// own (see Session), a private D-Bus session bus (nothing is auto-started on it), gnome-keyring
// unlocked on that bus, the stand-in service in test mode on ephemeral loopback ports, and the app
// pointed at that service. Every process is stopped by its pid when the test ends, pass or fail.
//
// Page → report contract
// ----------------------
// Test pages live in tests/e2e/pages/. The service serves each file NAME of that folder at
// "/__e2e/pages/NAME" on every listener: https://localhost:httpsPort() (the service origin, where the
// page shim installs), https://localhost:altPort() (another origin the app's certificate trust still
// covers: use it for cross-origin frames), and http://HOST:httpPort() (plain HTTP, any host name that
// reaches loopback: 127.0.0.1, sub.localhost, localhost).
//
// A page reports by POSTing one JSON object to "/__e2e/report" on its own origin; the service appends it
// as one compact line to the test's report file, and waitReport() reads it back:
//     fetch('/__e2e/report', {method: 'POST', body: JSON.stringify({page: 'mine', kind: 'done', ...})})
// Conventions: "page" names the page (its file name without ".html"), "kind" says what is reported.
// pages/e2e.js does this for you: include it with <script src="e2e.js"></script> and use
//     lw.report(obj)         adds "page" and "doc" (a random id of this document load) and posts obj
//     lw.call(cmd, args)     invoke through the shim → {ok: true, type, value} or {ok: false, error}
//     lw.post(cmd, args)     the same through this frame's own native post function, bypassing the shim
//     lw.params              the page's query parameters (URLSearchParams)
// It reports {kind: "loaded", href, shim, top} once per document, after its load event (the page is then
// idle), and reloads the page on popstate (as the app's router does for addresses it does not own), so
// navigate() reaches a new test page. The service's own page at "/" reports
// {"page": "app", "kind": "route", "doc", "route", "shim"} each time its router renders a route, and
// {"page": "app", "kind": "load", "doc"} after its load event. With the shim it also reports what it
// shows ("desktop" header, "scan" blocks, "file-state" of scanned videos, "kept" lists, "keep" results,
// "remove-asked", "removed", "player"), and navigating it to "/?press=NAME" clicks its control
// data-press=NAME as a user would, answered by {"kind": "pressed", "name", "found", "enabled"}.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace lw::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Env = std::map<std::string, std::string>;

// The window system the tests run under, chosen by LW_E2E_SESSION: "wayland" runs each test under headless
// mutter (its own Wayland socket in the test's runtime folder, the app with GDK_BACKEND=wayland, WebKit on
// Mesa's software EGL); anything else, Xvfb with openbox. Both screens are 1440 × 900. On Wayland, X11
// tools reach no window: tests read and drive windows through AT-SPI (atspi.h), which works on both, and
// the accessibility bus runs for every test.
enum class Session { x11, wayland };
Session session();
inline bool onWayland() { return session() == Session::wayland; }
inline constexpr int kScreenWidth = 1440;
inline constexpr int kScreenHeight = 900;

// How long a wait may take before the test fails: a hang must fail, never block the run.
inline constexpr std::chrono::seconds kWait = 30s;

// Polls `done` until it holds (true) or `timeout` passes (false): for what the app changes on its own
// time outside the page's reports (files, windows, its log, the service's records).
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline constexpr const char* kAppId = "app.lapwarden.Desktop";
inline constexpr const char* kAppObjectPath = "/app/lapwarden/Desktop";

// The app under test: the build tree's, or the one LW_E2E_APP names (an installed package's).
std::string appBinary();
// Whether this is a CI run (CI set to anything): there a program the build should have made is never
// missing, so its absence fails a test instead of skipping it.
bool underCi();

// Where the harness finds the peers it starts and the test pages the service serves: by default the
// end-to-end tests' own (tests/e2e/peers built beside them, tests/e2e/pages). A benchmark driver that
// serves pages of its own or builds its own peers points these elsewhere before Harness::start().
struct HarnessFolders {
  std::filesystem::path peers;
  std::filesystem::path pages;
};
HarnessFolders& harnessFolders();

// SHA-256 of `bytes` as 64 lowercase hex digits, the form file_info and the test pages report.
std::string sha256Hex(const std::string& bytes);
// `size` bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
std::string randomBytes(std::size_t size, unsigned seed);
// `text` percent-encoded for a URL (unreserved characters stay as they are).
std::string urlEncode(const std::string& text);
// Whole files in and out (tests/support/files.h).
using lw::testing::readText;
using lw::testing::writeFile;

// One child process, stopped by its pid (SIGTERM, then SIGKILL after the grace period).
class Process {
 public:
  Process(std::string name, pid_t pid, std::filesystem::path log);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return log_; }
  // False once the process has exited (and reaps it).
  bool running();
  // "exited with status N" / "killed by signal N" / "running".
  std::string describe();
  // The wait status once the process has exited.
  std::optional<int> status() const { return status_; }
  void stop(std::chrono::milliseconds grace = 3s);

 private:
  std::string name_;
  pid_t pid_;
  std::filesystem::path log_;
  std::optional<int> status_;
};

struct Spawn {
  std::vector<std::string> argv;         // argv[0] is looked up in PATH when it has no slash
  Env env;                               // the complete environment
  std::filesystem::path log;             // stdout and stderr, appended
  std::vector<std::pair<int, int>> fds;  // parent fd → child fd
  int stdinFd = -1;                      // default: /dev/null
  int stdoutFd = -1, stderrFd = -1;      // instead of the log
};
std::unique_ptr<Process> spawnProcess(const std::string& name, const Spawn& spawn);

struct RunResult {
  int status = -1;  // exit status; -1 when killed or timed out
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs a program to its end with this environment, capturing its output; never hangs past `timeout`.
RunResult runProcess(const std::vector<std::string>& argv, const Env& env,
                     std::chrono::seconds timeout = 20s);

struct AppOptions {
  std::vector<std::string> args;  // after --service and --service-certificate
  Env env;                        // added to the app's environment (e.g. GTK_USE_PORTAL=1)
  bool waitForPage = true;        // wait until the service's page has finished loading
  // Runs the app under this command (its argv, e.g. {"strace", "-f", …}); app()->pid() is then its pid.
  std::vector<std::string> wrapper;
};

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Folders, display, window manager, bus, keyring and service; everything but the app.
  void start();
  // Stops everything started, in reverse order. Safe to call twice.
  void stop();
  // Leaves the temporary folders (logs, reports, the app's files) in place after the test.
  void keepFolders() { keep_ = true; }
  // Runs the accessibility bus, so AT-SPI reaches the app (always on Wayland). Call before start().
  void useAccessibility() { accessibility_ = true; }
  bool accessibility() const { return accessibility_ || onWayland(); }

  void launchApp(const AppOptions& options = {});
  // Stops the app and waits until its bus name is free and its web processes are gone.
  void stopApp();
  void restartApp(const AppOptions& options = {});
  bool appRunning();
  // For a test that makes the app quit: waits for the exit (failing on timeout) and returns the app's
  // wait status. An app that exits without this fails the test at teardown.
  int waitForAppExit(std::chrono::seconds timeout = kWait);
  Process* app() { return app_.get(); }

  // A peer from tests/e2e/peers/, built next to the tests, run on the display and the bus.
  Process& startPeer(const std::string& name, const std::vector<std::string>& args = {}, const Env& env = {});
  void stopPeer(Process& peer);
  void waitForBusName(const std::string& name, std::chrono::seconds timeout = kWait);
  bool busNameHasOwner(const std::string& name);

  // org.gtk.Actions.Activate on the app; `parameter` (floating refs are sunk) may be null.
  void activateAction(const std::string& action, GVariant* parameter = nullptr);
  // The "navigate" action: a path on the service host (the app ignores anything else).
  void navigate(const std::string& path);
  // Opens a page (a path of the service or a full URL) and waits for its "loaded" report; returns it.
  Json openPage(const std::string& pathOrURL);

  // Every report read so far; a mark is an index into it.
  const std::vector<Json>& reports();
  size_t reportMark();
  // The first report at or after `since` that matches; fails the test (throws) on timeout or when
  // the app exits meanwhile, naming `what` and showing the latest reports.
  Json waitReport(const std::function<bool(const Json&)>& match, const std::string& what, size_t since = 0,
                  std::chrono::seconds timeout = kWait);
  // Shorthand: the first report from `since` whose fields equal every field of `fields`.
  Json waitReport(const Json& fields, size_t since = 0, std::chrono::seconds timeout = kWait);

  // Runs a tool on the test display with the test environment; never hangs past `timeout`.
  RunResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 20s);
  // xdotool with these arguments; throws when it fails.
  std::string xdotool(const std::vector<std::string>& args);
  // Types key combos (xdotool's names: "ctrl+r", "F5", "alt+Left") into `window` as a user does: under
  // X11 xdotool activates the window first; under Wayland nothing may move the focus from outside, so
  // `window` must already have it, and the keys go through the compositor's remote-desktop input.
  void sendKeys(const std::string& window, const std::vector<std::string>& combos);
  // Clicks X button `button` (1 left, 8 back…) over `window`: under X11 at its centre; under Wayland
  // where the pointer is (it starts at the screen's centre), through the compositor's input.
  void clickButton(const std::string& window, int button);
  // Visible top-level windows of the app: X window ids under X11, window titles (read through AT-SPI)
  // under Wayland.
  std::vector<std::string> appWindows();
  // Waits until the app shows exactly `count` visible top-level windows and returns them (appWindows());
  // throws when it does not come to that within kWait.
  std::vector<std::string> waitAppWindows(size_t count);
  // An activation token the compositor honours, got as a launcher or a notification daemon gets one: on a
  // click in a window of another client (a peer that stays until the test ends). Wayland only; throws
  // when there is none.
  std::string activationToken();
  // Saves a PNG of the whole display.
  bool screenshot(const std::filesystem::path& file);

  // The app's stdout and stderr (every launch, in order) and the service's log.
  std::string appLog();
  // GTK and GLib criticals and warnings the app printed so far, but for the known notices of other parts
  // (the web engine's sandbox, GStreamer, the accessibility bus) and the app's own log; one line each.
  std::vector<std::string> appWarnings();
  std::string serviceLog();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configHome() const { return root_ / "home/.config"; }
  std::filesystem::path dataHome() const { return root_ / "home/.local/share"; }
  std::filesystem::path cacheHome() const { return root_ / "home/.cache"; }
  std::filesystem::path runtimeDir() const { return root_ / "runtime"; }
  // The app's own folder of data files, and its autostart entry.
  std::filesystem::path appDataDir() const { return dataHome() / "Lapwarden"; }
  std::filesystem::path autostartFile() const;

  int httpsPort() const { return httpsPort_; }
  int altPort() const { return altPort_; }
  int httpPort() const { return httpPort_; }
  const std::filesystem::path& certificate() const { return certificate_; }
  // https://localhost:httpsPort() + path
  std::string serviceURL(const std::string& path) const;
  std::string altURL(const std::string& path) const;
  std::string httpURL(const std::string& host, const std::string& path) const;

  // The X display (":N") or the Wayland display's name.
  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  GDBusConnection* bus() const { return bus_; }
  // The environment every child gets: temporary folders, display and bus.
  Env baseEnv() const;

 private:
  void makeFolders();
  void startDisplay();
  void startWindowManager();
  void startCompositor();
  void startAccessibility();
  void startBus();
  void startKeyring();
  void startService();
  void pollReports();
  void stopOrphans(std::chrono::milliseconds grace);
  [[noreturn]] void fail(const std::string& message);

  std::filesystem::path root_;
  std::string display_;
  std::string busAddress_;
  GDBusConnection* bus_ = nullptr;
  int httpsPort_ = 0, altPort_ = 0, httpPort_ = 0;
  std::filesystem::path certificate_;
  std::filesystem::path reportFile_;

  std::unique_ptr<Process> xvfb_, openbox_, mutter_, a11y_, dbus_, keyring_, service_, app_;
  std::vector<std::unique_ptr<Process>> peers_;
  int launches_ = 0;
  int tokens_ = 0;

  std::vector<Json> reports_;
  std::string reportTail_;
  std::uintmax_t reportOffset_ = 0;
  bool started_ = false;
  bool keep_ = false;
  bool accessibility_ = false;
};

// The usual fixture: everything started and the app launched on its first page.
// Tests that need another launch set `launchApp = false` in their constructor and launch it themselves.
// When the app binary was not built, tests are skipped with a message (under CI they fail). A test fails
// when the app printed a GTK or GLib critical or warning of its own (Harness::appWarnings), unless it sets
// `allowWarnings`.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool launchApp = true;
  bool allowWarnings = false;
  Harness h;
};

}  // namespace lw::e2e
