/*
 * Runs the lapwarden app under test inside a throwaway desktop session: its own folders, display
 * or compositor, D-Bus daemon, keyring and service, each a child process with a log under one
 * temporary root. start() brings the parts up in dependency order, and baseEnv() hands each new
 * process the display and bus address known so far. Pages answer through a report file that
 * pollReports() reads piece by piece; a test takes a reportMark(), acts, then waits for a matching
 * report after the mark. stop() takes the session down, bus clients before the bus, and then
 * clears up orphaned processes. E2eTest wraps one harness around each test and turns a dead app or
 * unexpected GTK warnings into failures.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "atspi.h"
#include "tests/support/temp_folder.h"

namespace lw::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKeyringPassword = "e2e-keyring-password";

// Call it straight after the failing call, since errno is overwritten by later ones.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Walks back over lines + 1 newlines and returns what follows the last one found. The extra
// newline is the one that ends the text: for "a\nb\nc\n" and 1 it passes the final newline, stops
// at the one after "b" and returns "c\n". An unfinished last line therefore comes on top of the
// count, and a text with too few newlines is returned whole.
std::string tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; ++n) {
    auto nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
    if (n == lines) return text.substr(at + 1);
  }
  return text;
}

// execve does no PATH search, so it is done here, before the fork, with the PATH the child will
// get rather than the test's own. A name with a slash is taken as it is. A name found nowhere is
// returned unchanged, and the exec in the child then reports the failure.
std::string findInPath(const std::string& name, const Env& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current folder, as in a shell.
    auto candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// Both ends are close-on-exec, so a child gets only the end that spawnProcess duplicates for it.
// After the spawn the parent has to close its own copy of the child's end: while a write end is
// open here, the reader sees no end of file even when the child is dead.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  // The -1 makes a second close harmless, and runProcess reads it as "this stream has ended".
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// One line from `fd`, or nothing when the writer closes first or the deadline passes.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Worked out afresh each round, so the deadline bounds the whole line and not each byte.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    // One byte at a time, so that nothing after the newline is taken from the pipe. A line cut off
    // by the end of file is dropped, not returned.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// A subset match: the report may hold more than `fields` asks for. {"page": "app"} matches
// {"page": "app", "kind": "load"}, and an empty object matches every report that is an object.
bool matchesFields(const Json& report, const Json& fields) {
  if (!report.is_object()) return false;
  for (const auto& [key, value] : fields.items()) {
    auto it = report.find(key);
    if (it == report.end() || *it != value) return false;
  }
  return true;
}

// Finds direct children by reading the parent pid of every process in /proc. The list is a
// snapshot: a process may end before the caller acts on its pid.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries that are numbers from end to end are processes; names such as "self" or
    // "meminfo" are passed over.
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = readText(fs::path("/proc") / entry->d_name / "stat");
    // "pid (comm) state ppid …": comm may hold spaces and parentheses, so parse after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 1" the text after the last parenthesis is " S 7 1", which gives the state
    // S and the parent 7.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

}  // namespace

// The same seed gives the same bytes in every run, because the standard fixes the output of
// mt19937_64. Each byte is the low eight bits of one draw.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

std::string urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char would be outside what isalnum accepts and
  // would index kHex out of range. A slash (0x2F) becomes "%2F", and a UTF-8 character becomes one
  // escape for each of its bytes.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Only the exact value "wayland" selects Wayland; unset or anything else means X11.
Session session() {
  const char* chosen = std::getenv("LW_E2E_SESSION");
  return chosen && std::string(chosen) == "wayland" ? Session::wayland : Session::x11;
}

// An empty variable counts as unset and leaves the path set at build time.
std::string appBinary() {
  const char* chosen = std::getenv("LW_E2E_APP");
  return chosen && *chosen ? chosen : LW_E2E_APP;
}

// Returned by reference and read at each use, so a change made here applies to peers and services
// started afterwards, for the whole test process.
HarnessFolders& harnessFolders() {
  static HarnessFolders folders{LW_E2E_PEERS_DIR, LW_E2E_PAGES_DIR};
  return folders;
}

// Any value that is not empty counts, "false" and "0" included.
bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

std::string sha256Hex(const std::string& bytes) {
  // GLib returns a newly allocated lower-case hex string of 64 characters, which has to be freed
  // with g_free.
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                              reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(digest);
  g_free(digest);
  return text;
}

// ---- Process ----

Process::Process(std::string name, pid_t pid, fs::path log)
    : name_(std::move(name)), pid_(pid), log_(std::move(log)) {}

// Blocks until the process is ended and reaped, so dropping a Process leaves neither a running
// child nor a zombie.
Process::~Process() { stop(); }

// Asking also reaps: the first call after the exit collects the wait status and stores it. From
// then on the pid is not touched again, which matters because the kernel may give a reaped pid to
// another process.
bool Process::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    // ECHILD means that the child was already reaped elsewhere, so its real status is lost; -1
    // stands for that.
    status_ = r == pid_ ? status : -1;
    return false;
  }
  return true;
}

std::string Process::describe() {
  // running() comes first because it fills status_; the lines below read it without a check. The
  // -1 is tested before the wait macros, which would misread it as a real status.
  if (running()) return name_ + " is running";
  if (*status_ == -1) return name_ + " is gone";
  if (WIFEXITED(*status_)) return name_ + " exited with status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return name_ + " was killed by signal " + std::to_string(WTERMSIG(*status_));
  return name_ + " stopped";
}

// Asks with SIGTERM, polls for `grace`, then uses SIGKILL and waits without a limit. A grace of
// zero skips the polling, so the kill follows at once. A process that has already ended keeps the
// status it had, so calling this twice is harmless.
void Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (!running()) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal to the test process may interrupt the wait; giving up then would leave a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

// Throws when the log cannot be opened or the fork fails. A failed exec happens in the child and
// does not throw: it shows up as exit status 127 with "exec failed" on the child's standard error.
// Each pair in spawn.fds is a descriptor here and the number it gets in the child.
std::unique_ptr<Process> spawnProcess(const std::string& name, const Spawn& spawn) {
  if (spawn.argv.empty()) throw std::invalid_argument("spawnProcess: no argv");
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::string exe = findInPath(spawn.argv[0], spawn.env);
  std::vector<std::string> envText;
  // Filled completely before any pointer is taken: envp points into these strings, and a later
  // push_back could move them.
  for (const auto& [key, value] : spawn.env) envText.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int logFd = -1;
  if (!spawn.log.empty()) {
    // Appending keeps the output of earlier processes that used the same log, such as previous
    // launches of the app or a second peer of the same name.
    logFd = ::open(spawn.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) throw std::runtime_error(errnoText("open " + spawn.log.string()));
  }
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Streams not set by the caller default to /dev/null for input and to the log, or /dev/null
  // without one, for output and errors.
  int inFd = spawn.stdinFd >= 0 ? spawn.stdinFd : nullFd;
  int outFd = spawn.stdoutFd >= 0 ? spawn.stdoutFd : (logFd >= 0 ? logFd : nullFd);
  int errFd = spawn.stderrFd >= 0 ? spawn.stderrFd : (logFd >= 0 ? logFd : nullFd);
  std::vector<std::pair<int, int>> fds = spawn.fds;
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    if (logFd >= 0) ::close(logFd);
    ::close(nullFd);
    throw std::runtime_error(errnoText("fork"));
  }
  if (pid == 0) {
    // The child goes when the test process goes, even when it dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died between the fork and the prctl call sends no death signal any more, so
    // that case is caught by comparing the parent pid.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and ignored signals survive an exec. Without this reset the child
    // would inherit the ignored SIGPIPE set in start(), and perhaps a mask that holds back the
    // SIGTERM used to stop it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Move every source out of the way first, so no target overwrites a source still needed.
    int moved[16];
    // A fixed array, because allocating memory after the fork is not async-signal-safe. Pairs
    // beyond the sixteenth are not passed on.
    size_t count = fds.size() < 16 ? fds.size() : 16;
    // The copies sit at 100 or above and close on exec, while the dup2 results stay open. This
    // also covers a source that already has its target number: dup2(3, 3) would change nothing and
    // leave close-on-exec set, so the child would lose descriptor 3.
    for (size_t i = 0; i < count; ++i) moved[i] = ::fcntl(fds[i].first, F_DUPFD_CLOEXEC, 100);
    int in = ::fcntl(inFd, F_DUPFD_CLOEXEC, 100), out = ::fcntl(outFd, F_DUPFD_CLOEXEC, 100),
        err = ::fcntl(errFd, F_DUPFD_CLOEXEC, 100);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Done after the standard streams, so a pair that targets 0, 1 or 2 replaces them.
    for (size_t i = 0; i < count; ++i) ::dup2(moved[i], fds[i].second);
    ::execve(exe.c_str(), argv.data(), envp.data());
    const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  // Only what was opened here is closed. Descriptors passed in by the caller stay open and are the
  // caller's to close.
  if (logFd >= 0) ::close(logFd);
  ::close(nullFd);
  return std::make_unique<Process>(name, pid, spawn.log);
}

// ---- Harness ----

Harness::Harness() = default;

// Processes go first, since they still write below root_. The error code keeps a failed removal
// from throwing out of the destructor.
Harness::~Harness() {
  stop();
  if (!root_.empty() && !keep_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Runs once per harness: started_ is set before the work and stop() does not clear it. If a step
// throws, the parts already up stay in their members, and stop() takes them down.
void Harness::start() {
  if (started_) return;
  started_ = true;
  // A peer or web process whose parent dies becomes our child, so teardown can stop it by its pid.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  // First of all, because every log, the bus socket and the XDG folders named in baseEnv() lie
  // below root_.
  makeFolders();
  if (onWayland()) {
    // The compositor wants the session bus; the X server and openbox do not.
    startBus();
    startCompositor();
  } else {
    startDisplay();
    startWindowManager();
    startBus();
  }
  // From here on baseEnv() holds both the display and the bus address, which the processes started
  // next inherit.
  if (accessibility()) startAccessibility();
  startKeyring();
  startService();
}

// Safe to call more than once and after a start that failed half-way, as each part is checked
// before it is stopped. Keep bus clients ahead of the bus, and the display servers after what
// draws on them.
void Harness::stop() {
  try {
    stopApp();
  } catch (const std::exception& e) {
    // stopApp() may throw, and the destructor calls this method, so the error is only printed and
    // the rest is still taken down.
    std::cerr << "stopping the app: " << e.what() << "\n";
  }
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) (*it)->stop();
  peers_.clear();
  if (service_) service_->stop();
  if (keyring_) keyring_->stop();
  if (a11y_) a11y_->stop();
  if (mutter_) mutter_->stop();
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    // stopApp() checks this pointer before it asks for the app's bus name, so a second stop() does
    // not use a closed connection.
    bus_ = nullptr;
  }
  if (dbus_) dbus_->stop();
  if (openbox_) openbox_->stop();
  if (xvfb_) xvfb_->stop();
  // Before the resets below, because stopOrphans() reads the pids of these processes to tell them
  // from orphans.
  stopOrphans(2s);
  service_.reset();
  keyring_.reset();
  a11y_.reset();
  mutter_.reset();
  dbus_.reset();
  openbox_.reset();
  xvfb_.reset();
}

// Ends in a throw on every path, and callers rely on that: none of them handles a return.
void Harness::fail(const std::string& message) {
  std::string text = message;
  pollReports();
  if (!reports_.empty()) {
    text += "\nLatest reports:";
    // The last eight reports at most: with 11 of them the listing starts at index 3.
    size_t from = reports_.size() > 8 ? reports_.size() - 8 : 0;
    for (size_t i = from; i < reports_.size(); ++i) text += "\n  " + reports_[i].dump();
  } else {
    text += "\nNo report has arrived.";
  }
  throw std::runtime_error(text);
}

void Harness::makeFolders() {
  root_ = lw::testing::makeTempFolder("lw-e2e");
  for (const auto& dir : {home(), configHome(), dataHome(), cacheHome(), runtimeDir(), root_ / "logs",
                          root_ / "bus/services", root_ / "service"})
    fs::create_directories(dir);
  // The XDG rules ask for a runtime folder that only its owner can enter, and programs may refuse
  // or complain about another mode.
  fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
  reportFile_ = root_ / "reports.jsonl";
  writeFile(reportFile_, "");
}

// Built from nothing instead of copied from the test's environment, so that the developer's own
// display, bus and settings do not leak in. Only PATH and the few names listed pass through. Call
// it again for each process, as the display and bus entries appear only once those parts are up.
Env Harness::baseEnv() const {
  Env env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name :
       {"USER", "LOGNAME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "G_MESSAGES_DEBUG", "WEBKIT_DEBUG"})
    if (const char* value = std::getenv(name)) env[name] = value;
  env["LANG"] = "C.UTF-8";
  env["HOME"] = home().string();
  env["XDG_CONFIG_HOME"] = configHome().string();
  env["XDG_DATA_HOME"] = dataHome().string();
  env["XDG_CACHE_HOME"] = cacheHome().string();
  env["XDG_RUNTIME_DIR"] = runtimeDir().string();
  // Keeps GTK from loading its accessibility bridge, which would look for a broker that is not
  // running here.
  if (!accessibility()) env["NO_AT_BRIDGE"] = "1";
  // Settings stay in the memory of each process, so the user's dconf database is neither read nor
  // changed.
  env["GSETTINGS_BACKEND"] = "memory";
  if (!display_.empty()) {
    if (onWayland()) {
      env["WAYLAND_DISPLAY"] = display_;
      env["GDK_BACKEND"] = "wayland";
    } else {
      env["DISPLAY"] = display_;
    }
  }
  if (!busAddress_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
  return env;
}

void Harness::startDisplay() {
  const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  // With -displayfd the server writes its display number and a newline to descriptor 3 once it
  // accepts clients, so the one line read below is both the number and the ready signal.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3",   "-screen", "0",
                                screen, "-nolisten",  "tcp", "-noreset"};
  // Unset, Xvfb takes the lowest free display. Set, displays below it are left to others (another suite,
  // someone's own server): each number from there up is tried until a server holds one.
  std::optional<int> next;
  if (const char* first = std::getenv("LW_E2E_FIRST_DISPLAY"); first && *first) {
    char* end = nullptr;
    const long number = std::strtol(first, &end, 10);
    // *end rejects trailing text, as in "5x".
    if (*end || number < 0 || number > 65000)
      fail(std::string("LW_E2E_FIRST_DISPLAY is no display number: ") + first);
    next = static_cast<int>(number);
  }
  // With LW_E2E_FIRST_DISPLAY=50 the first try is ":50", the second ":51" and the last, attempt
  // 99, ":149". Unset, there is a single attempt.
  for (int attempt = 0;; ++attempt) {
    Pipe ready;
    std::vector<std::string> args = argv;
    if (next) args.insert(args.begin() + 1, ":" + std::to_string(*next + attempt));
    xvfb_ = spawnProcess("Xvfb", {args, baseEnv(), root_ / "logs/xvfb.log", {{ready.write, 3}}});
    // With this copy closed, a server that exits ends the pipe and readLine returns at once
    // instead of sitting out the deadline.
    ready.closeWrite();
    // A display in use ends the server before it writes anything.
    const auto deadline = Clock::now() + kWait;
    auto number = readLine(ready.read, deadline);
    if (number && !number->empty()) {
      display_ = ":" + *number;
      return;
    }
    // A server that quits early leaves time on the deadline, and the next number is tried. One
    // that stays silent until the deadline is not taken for a busy display and fails the start.
    if (!next || attempt >= 99 || Clock::now() >= deadline)
      fail("Xvfb did not report a display (" + xvfb_->describe() + "): " + tail(readText(xvfb_->log()), 10));
  }
}

void Harness::startWindowManager() {
  openbox_ = spawnProcess("openbox", {{"openbox", "--sm-disable"}, baseEnv(), root_ / "logs/openbox.log"});
  auto deadline = Clock::now() + kWait;
  for (;;) {
    auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
    // xprop prints "window id" only when the property is set, which a window manager does when it
    // takes charge of the screen. sendKeys() needs that, since activating a window goes through
    // the window manager.
    if (r.status == 0 && r.out.find("window id") != std::string::npos) return;
    if (!openbox_->running()) fail(openbox_->describe() + ": " + tail(readText(openbox_->log()), 10));
    if (Clock::now() > deadline) fail("openbox did not take the display");
    std::this_thread::sleep_for(20ms);
  }
}

void Harness::startCompositor() {
  // Headless: no seat, no GPU; clients render through Mesa's software EGL. The socket is the test's own.
  const std::string name = "lw-wayland-0";
  const std::string monitor = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight);
  mutter_ = spawnProcess("mutter", {{"mutter", "--headless", "--wayland", "--no-x11", "--sm-disable",
                                     "--virtual-monitor", monitor, "--wayland-display=" + name},
                                    baseEnv(),
                                    root_ / "logs/mutter.log"});
  // Wayland socket names are relative to XDG_RUNTIME_DIR, so a fixed name cannot clash between
  // harnesses with different roots.
  const auto socket = runtimeDir() / name;
  auto deadline = Clock::now() + kWait;
  while (!fs::exists(socket)) {
    if (!mutter_->running()) fail(mutter_->describe() + ": " + tail(readText(mutter_->log()), 10));
    if (Clock::now() > deadline) fail("mutter did not open its Wayland socket");
    std::this_thread::sleep_for(20ms);
  }
  // It opens the socket once its virtual monitor is there.
  display_ = name;
}

void Harness::startAccessibility() {
  // The accessibility bus broker: GTK's bridge asks the session bus for it, and AT-SPI clients find it
  // the same way. The registry it starts and its bus stop with it (or as orphans at teardown).
  a11y_ = spawnProcess(
      "at-spi-bus-launcher",
      {{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, baseEnv(), root_ / "logs/a11y.log"});
  waitForBusName("org.a11y.Bus");
}

void Harness::startBus() {
  // Nothing can be auto-started: the only service folder is empty. Every peer is started by a test.
  auto config = root_ / "bus/session.conf";
  // Any client may own any name here, which lets a peer stand in for a desktop service such as the
  // portal.
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" +
                (root_ / "bus/socket").string() +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <servicedir>" +
                (root_ / "bus/services").string() +
                "</servicedir>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  Pipe address;
  // --nofork keeps the daemon under the pid that spawnProcess returned; otherwise stopping that
  // pid would not stop the bus. Its address arrives as one line on descriptor 3 once it is
  // listening.
  Spawn spawn{{"dbus-daemon", "--config-file=" + config.string(), "--print-address=3", "--nofork"},
              baseEnv(),
              root_ / "logs/dbus.log",
              {{address.write, 3}}};
  dbus_ = spawnProcess("dbus-daemon", spawn);
  address.closeWrite();
  auto line = readLine(address.read, Clock::now() + kWait);
  if (!line || line->empty()) fail("dbus-daemon gave no address (" + dbus_->describe() + ")");
  busAddress_ = *line;
  GError* error = nullptr;
  // A connection to an explicit address, as the test process's own environment does not point to
  // this bus. The message bus flag makes GDBus register with the daemon, without which no calls
  // could be made.
  bus_ = g_dbus_connection_new_for_address_sync(
      busAddress_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    std::string reason = error->message;
    g_error_free(error);
    fail("cannot connect to the test bus: " + reason);
  }
  // Otherwise GDBus would end the whole test process when the daemon closes the connection.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
}

void Harness::startKeyring() {
  Pipe password;
  Spawn spawn{{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              baseEnv(),
              root_ / "logs/keyring.log"};
  spawn.stdinFd = password.read;
  keyring_ = spawnProcess("gnome-keyring-daemon", spawn);
  // With no reader left here, writing to a daemon that has died fails at once; SIGPIPE is ignored
  // since start(), so it comes back as an error and not as a signal.
  password.closeRead();
  std::string text = kKeyringPassword;
  if (::write(password.write, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail(errnoText("cannot hand the keyring its password"));
  // The end of file tells the daemon that the password is complete.
  password.closeWrite();
  waitForBusName("org.freedesktop.secrets");
}

void Harness::startService() {
  auto ready = root_ / "service/ready.json";
  // Port 0 lets the system choose free ports, so test runs can go side by side. The chosen ones
  // come back through the ready file.
  Spawn spawn{
      {LW_E2E_SERVICE, "--state-dir=" + (root_ / "service").string(), "--port=0", "--alt-port=0",
       "--http-port=0", "--test-pages", "--report-file=" + reportFile_.string(),
       "--pages-dir=" + harnessFolders().pages.string(), "--ready-file=" + ready.string(), "--verbose"},
      baseEnv(),
      root_ / "logs/service.log"};
  service_ = spawnProcess("lapwarden-service", spawn);
  auto deadline = Clock::now() + kWait;
  for (;;) {
    if (fs::exists(ready)) {
      // A file caught half-written parses to a discarded value, which is not an object, and the
      // loop reads it again.
      auto info = Json::parse(readText(ready), nullptr, false);
      if (info.is_object()) {
        httpsPort_ = info.value("https_port", 0);
        altPort_ = info.value("alt_https_port", 0);
        httpPort_ = info.value("http_port", 0);
        certificate_ = info.value("certificate", std::string());
        return;
      }
    }
    if (!service_->running()) fail(service_->describe() + ": " + tail(serviceLog(), 10));
    if (Clock::now() > deadline) fail("the service did not get ready");
    std::this_thread::sleep_for(10ms);
  }
}

// Starts the session if needed and returns once the app owns its bus name and, unless
// options.waitForPage is off, its page has reported a load. Values in options.env override those
// of the harness. A second launch needs stopApp() or waitForAppExit() first.
void Harness::launchApp(const AppOptions& options) {
  if (app_) throw std::logic_error("launchApp: the app is already running");
  if (!started_) start();
  // Taken before the spawn, so a load reported by an earlier launch is not mistaken for this one.
  size_t mark = reportMark();
  Env env = baseEnv();
  env["LW_WEB_CONSOLE"] = "1";
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> argv = {appBinary(), "--service=https://localhost:" + std::to_string(httpsPort_),
                                   "--service-certificate=" + certificate_.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The wrapper goes in front of the finished command, so app_ follows the process started as the
  // wrapper.
  argv.insert(argv.begin(), options.wrapper.begin(), options.wrapper.end());
  auto log = root_ / "logs/app.log";
  {
    std::ofstream out(log, std::ios::app);
    out << "==== launch " << ++launches_ << " ====\n";
  }
  app_ = spawnProcess("lapwarden", {argv, env, log});
  waitForBusName(kAppId);
  if (options.waitForPage) waitReport({{"page", "app"}, {"kind", "load"}}, mark);
}

// Waits until the app's process, its bus name and its child processes are gone, so that a new
// launch starts clean. Does nothing when no app was launched.
void Harness::stopApp() {
  if (!app_) return;
  app_->stop();
  app_.reset();
  // The bus may release the name a moment after the process is gone; a new launch must not meet it.
  bool nameFree = true;
  if (bus_) {
    auto deadline = Clock::now() + kWait;
    // The assignment keeps the latest answer. A name still taken is reported only after
    // stopOrphans() has run, so the leftovers are cleared even then.
    while (!(nameFree = !busNameHasOwner(kAppId)) && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  // Its web and network processes end on their own once their parent is gone.
  stopOrphans(10s);
  if (!nameFree) fail("the app's bus name stayed taken after it stopped");
}

void Harness::restartApp(const AppOptions& options) {
  stopApp();
  launchApp(options);
}

bool Harness::appRunning() { return app_ && app_->running(); }

// Returns the raw wait status, not the exit code: an exit with 3 gives 768, so use WIFEXITED and
// WEXITSTATUS on it. -1 means that the status was lost. Afterwards the harness counts the app as
// stopped and can launch it again.
int Harness::waitForAppExit(std::chrono::seconds timeout) {
  if (!app_) fail("waitForAppExit: the app was not launched");
  auto deadline = Clock::now() + timeout;
  while (app_->running()) {
    if (Clock::now() > deadline)
      fail("Timed out after " + std::to_string(timeout.count()) + " s waiting for the app to exit");
    std::this_thread::sleep_for(10ms);
  }
  // Read before stopApp(), which drops the Process that holds it.
  int status = app_->status().value_or(-1);
  stopApp();
  return status;
}

// Any child of the test process that is not in `known` counts as an orphan, so a new long-running
// process held by the harness must be added to this list or it will be killed when the app stops.
// Orphans get `grace` to end by themselves before they are signalled.
void Harness::stopOrphans(std::chrono::milliseconds grace) {
  std::set<pid_t> known;
  for (auto* p : {xvfb_.get(), openbox_.get(), mutter_.get(), a11y_.get(), dbus_.get(), keyring_.get(),
                  service_.get(), app_.get()})
    if (p) known.insert(p->pid());
  for (auto& p : peers_) known.insert(p->pid());
  auto orphans = [&] {
    std::vector<pid_t> found;
    for (pid_t pid : childrenOf(::getpid())) {
      if (known.count(pid)) continue;
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) continue;  // an exited orphan, now reaped
      found.push_back(pid);
    }
    return found;
  };
  auto deadline = Clock::now() + grace;
  auto left = orphans();
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    left = orphans();
  }
  for (pid_t pid : left) {
    // Wrapping the pid in a Process reuses its SIGTERM, wait, SIGKILL and reaping.
    Process orphan("orphan " + std::to_string(pid), pid, {});
    orphan.stop(2s);
  }
}

// Returns as soon as the peer is spawned; the caller waits for its sign of life, such as a bus
// name or a file. The reference stays good while other peers are added, because the list holds
// pointers, and ends with stopPeer() or stop().
Process& Harness::startPeer(const std::string& name, const std::vector<std::string>& args, const Env& env) {
  if (!started_) start();
  Env all = baseEnv();
  for (const auto& [key, value] : env) all[key] = value;
  std::vector<std::string> argv = {(harnessFolders().peers / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  peers_.push_back(spawnProcess(name, {argv, all, root_ / "logs" / (name + ".log")}));
  return *peers_.back();
}

// Destroys the Process, so the caller's reference is dead afterwards. A peer that is not in the
// list is ignored.
void Harness::stopPeer(Process& peer) {
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->get() == &peer) {
      (*it)->stop();
      peers_.erase(it);
      return;
    }
  }
}

bool Harness::busNameHasOwner(const std::string& name) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string reason = error->message;
    g_error_free(error);
    fail("NameHasOwner failed: " + reason);
  }
  // Must be a gboolean, which is as wide as an int: g_variant_get would write past a C++ bool.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Needs the bus connection from startBus(). Once an app is launched its exit ends the wait early
// with its log, even when the awaited name belongs to a peer.
void Harness::waitForBusName(const std::string& name, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!busNameHasOwner(name)) {
    if (app_ && !app_->running())
      fail(app_->describe() + " while waiting for " + name + " on the bus:\n" + tail(appLog(), 30));
    if (Clock::now() > deadline) fail("Timed out waiting for " + name + " on the bus");
    std::this_thread::sleep_for(10ms);
  }
}

// Takes over a floating `parameter`, as g_variant_new_string returns; null sends an empty list.
// The reply carries no result of the action, so callers that need its effect wait for a report.
void Harness::activateAction(const std::string& action, GVariant* parameter) {
  GVariantBuilder parameters, platformData;
  g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
  if (parameter) g_variant_builder_add(&parameters, "v", parameter);
  g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, kAppId, kAppObjectPath, "org.gtk.Actions", "Activate",
                                  g_variant_new("(sava{sv})", action.c_str(), &parameters, &platformData),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string reason = error->message;
    g_error_free(error);
    fail("Activating the app action \"" + action + "\" failed: " + reason);
  }
  g_variant_unref(reply);
}

void Harness::navigate(const std::string& path) {
  activateAction("navigate", g_variant_new_string(path.c_str()));
}

// A leading slash means a path on the service's main HTTPS port; anything else is used as a full
// address. Returns the page's "loaded" report, whose href must equal the target exactly, so an
// address the browser rewrites or redirects would not match.
Json Harness::openPage(const std::string& pathOrURL) {
  const std::string target = !pathOrURL.empty() && pathOrURL[0] == '/' ? serviceURL(pathOrURL) : pathOrURL;
  size_t mark = reportMark();
  // The navigate action takes only paths on the service host and moves a page of that host in place,
  // whatever its origin (plain http, another port). So every address is reached the way a page reaches
  // it: a script navigation from go.html, which every origin of the service serves.
  char* escaped = g_uri_escape_string(target.c_str(), nullptr, FALSE);
  // Escaped as a whole, so that a "?" or "&" in the target stays part of `to` instead of ending
  // it.
  navigate(std::string("/__e2e/pages/go.html?to=") + escaped);
  g_free(escaped);
  return waitReport(
      [&](const Json& r) { return r.value("kind", "") == "loaded" && r.value("href", "") == target; },
      "the page " + target + " to load", mark);
}

// Reads only what was added since the last call and keeps an unfinished line for the next one. If
// the file grows by {"a":1}, a newline and {"b", the first report is stored and {"b" waits in
// reportTail_ until its rest arrives. Lines that are not JSON are dropped. reports_ only grows,
// which keeps earlier marks valid.
void Harness::pollReports() {
  std::ifstream in(reportFile_, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(reportOffset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  reportOffset_ += chunk.size();
  reportTail_ += chunk;
  size_t start = 0;
  for (size_t nl; (nl = reportTail_.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto value = Json::parse(reportTail_.substr(start, nl - start), nullptr, false);
    if (!value.is_discarded()) reports_.push_back(std::move(value));
  }
  reportTail_.erase(0, start);
}

// A reference to the live list: the next poll may add to it and move its elements.
const std::vector<Json>& Harness::reports() {
  pollReports();
  return reports_;
}

// The index the next report will get. Take it before the action whose report is awaited; taken
// afterwards, it may already lie past that report.
size_t Harness::reportMark() { return reports().size(); }

// Returns a copy of the first match from `since` on and does not use it up: the same mark finds
// the same report again.
Json Harness::waitReport(const std::function<bool(const Json&)>& match, const std::string& what, size_t since,
                         std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollReports();
    // Checked before the app's state, so a report written just before the app quit still counts.
    for (size_t i = since; i < reports_.size(); ++i)
      if (match(reports_[i])) return reports_[i];
    if (app_ && !app_->running())
      fail(app_->describe() + " while waiting for " + what + ":\n" + tail(appLog(), 30));
    if (Clock::now() > deadline)
      fail("Timed out after " + std::to_string(timeout.count()) + " s waiting for " + what + ".");
    std::this_thread::sleep_for(15ms);
  }
}

Json Harness::waitReport(const Json& fields, size_t since, std::chrono::seconds timeout) {
  return waitReport([&](const Json& r) { return matchesFields(r, fields); },
                    "a report matching " + fields.dump(), since, timeout);
}

RunResult Harness::run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  return runProcess(argv, baseEnv(), timeout);
}

// Collects both streams until they end, then waits for the exit. Status -1 covers a timeout as
// well as death by signal; a program that cannot be executed gives 127.
RunResult runProcess(const std::vector<std::string>& argv, const Env& env, std::chrono::seconds timeout) {
  Pipe out, err;
  Spawn spawn{argv, env};
  spawn.stdoutFd = out.write;
  spawn.stderrFd = err.write;
  auto process = spawnProcess(argv.empty() ? "" : argv[0], spawn);
  out.closeWrite();
  err.closeWrite();
  RunResult result;
  auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  // Both pipes are drained together, because a child that fills one of them blocks until it is
  // read.
  while (out.read >= 0 || err.read >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    // poll skips negative descriptors, so a stream that has ended can stay in its slot.
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive with data still in the pipe, so it leads to a read, and only a read
      // of zero bytes closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out : err).closeRead();
      }
    }
  }
  // A child can close its outputs and keep running, so the end of both streams is not yet its
  // exit.
  while (!timedOut && process->running()) {
    if (Clock::now() > deadline) timedOut = true;
    std::this_thread::sleep_for(2ms);
  }
  if (timedOut) {
    // Output gathered before the timeout stays in the result.
    process->stop(0ms);
    result.status = -1;
    result.err += "\n(timed out after " + std::to_string(timeout.count()) + " s)";
    return result;
  }
  auto status = process->status();
  result.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return result;
}

std::string Harness::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    fail(line + "failed (" + std::to_string(r.status) + "): " + r.err);
  }
  return r.out;
}

// On X11 the window is activated first, and --sync waits until it is active, so the keys do not
// land elsewhere. On Wayland `window` is not used: the keys go in through the compositor.
void Harness::sendKeys(const std::string& window, const std::vector<std::string>& combos) {
  if (!onWayland()) {
    std::vector<std::string> args = {"windowactivate", "--sync", window, "key", "--clearmodifiers"};
    args.insert(args.end(), combos.begin(), combos.end());
    xdotool(args);
    return;
  }
  std::vector<std::string> argv = {(harnessFolders().peers / "lw_wayland_input").string(), "key"};
  argv.insert(argv.end(), combos.begin(), combos.end());
  const auto r = run(argv);
  if (r.status != 0) fail("keys through the compositor failed (" + std::to_string(r.status) + "): " + r.err);
}

void Harness::clickButton(const std::string& window, int button) {
  if (!onWayland()) {
    // Polar 0 0 is the centre of the window.
    xdotool({"mousemove", "--window", window, "--polar", "0", "0", "click", std::to_string(button)});
    return;
  }
  const auto r =
      run({(harnessFolders().peers / "lw_wayland_input").string(), "button", std::to_string(button)});
  if (r.status != 0)
    fail("a click through the compositor failed (" + std::to_string(r.status) + "): " + r.err);
}

// Waits for exactly `count` visible windows, so it serves for windows closing as well as opening.
// Without a running launch the list is empty and a count of 0 returns at once.
std::vector<std::string> Harness::waitAppWindows(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto windows = appWindows();
    if (windows.size() == count) return windows;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the app did not come to " + std::to_string(count) + " visible windows");
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<std::string> Harness::appWindows() {
  std::vector<std::string> windows;
  if (!app_) return windows;
  if (onWayland()) {
    // On Wayland the entries are window names from the accessibility tree, while X11 gives window
    // ids; code for both sessions must not mix the two.
    for (const auto& w : atspi::windows(*this))
      if (w.showing) windows.push_back(w.name);
    return windows;
  }
  // Uses run() and not xdotool(), because a search that finds nothing exits with an error, and
  // here that simply means no windows.
  auto r = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_->pid())});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.push_back(line);
  return windows;
}

std::string Harness::activationToken() {
  if (!onWayland()) fail("activation tokens are for the Wayland session");
  // A window of another client, clicked: the token is tied to that click, and good while the peer runs.
  const auto file = root_ / ("token-" + std::to_string(++tokens_) + ".txt");
  Process& peer = startPeer("lw_focus_token", {file.string()});
  const auto deadline = Clock::now() + kWait;
  while (!fs::exists(file)) {
    if (!peer.running()) fail(peer.describe() + " before it had a token: " + tail(readText(peer.log()), 10));
    if (Clock::now() > deadline) fail("Timed out waiting for an activation token");
    std::this_thread::sleep_for(20ms);
  }
  std::string token = readText(file);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

bool Harness::screenshot(const fs::path& file) {
  if (onWayland()) return false;  // nothing reads a headless compositor's screen from outside
  return run({"import", "-window", "root", file.string()}).status == 0;
}

std::string Harness::appLog() { return readText(root_ / "logs/app.log"); }

std::vector<std::string> Harness::appWarnings() {
  // GLib's own format, "(program:pid): Domain-LEVEL **: time: text". Only the app's own process counts:
  // the web and network processes share its output and print their engine's notices.
  static const std::regex warning(R"(^\(lapwarden:[0-9]+\): ([A-Za-z0-9_-]+)-(CRITICAL|WARNING) \*\*)");
  // Notices of the parts below us that no code of ours causes.
  static const std::regex known(
      "GStreamer|"                 // plugin registry and player notices
      "Unable to init server: |"   // the engine probing a display it does not use
      "atk-bridge|dbind-|AT-SPI|"  // the accessibility bridge and its bus
      // A menu opened by assistive technology: there is no input event to tie it to, and GTK says so.
      "Gtk-WARNING \\*\\*: [0-9:.]+: no trigger event for menu popup|"
      "Gtk-WARNING \\*\\*: [0-9:.]+: Theme parsing error");
  // The log covers each launch of this harness, so warnings from before a restart count too.
  std::vector<std::string> found;
  std::istringstream lines(appLog());
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // In "(lapwarden:7): GLib-GObject-CRITICAL **: ..." the captured domain is "GLib-GObject". The
    // first pattern must match at the start of the line, the known notices anywhere in it.
    if (!std::regex_search(line, match, warning) || std::regex_search(line, known)) continue;
    // The app's own log (domain "Lapwarden") says what failed, and many tests make things fail on
    // purpose: a full disk is a warning there, and rightly so. This check is for what GTK, GLib and
    // WebKit say about our use of them, which comes under their domains and stays strict.
    if (match[1] == "Lapwarden") continue;
    found.push_back(line);
  }
  return found;
}
std::string Harness::serviceLog() { return readText(root_ / "logs/service.log"); }

fs::path Harness::autostartFile() const {
  return configHome() / "autostart" / (std::string(kAppId) + ".desktop");
}

// The ports are known only after startService(), and the path must bring its own leading slash.
std::string Harness::serviceURL(const std::string& path) const {
  return "https://localhost:" + std::to_string(httpsPort_) + path;
}
// The other port makes this a different origin for the browser, though the host is the same.
std::string Harness::altURL(const std::string& path) const {
  return "https://localhost:" + std::to_string(altPort_) + path;
}
std::string Harness::httpURL(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(httpPort_) + path;
}

// ---- E2eTest ----

void E2eTest::SetUp() {
  if (!fs::exists(appBinary())) {
    // ctest counts a skipped test as passed, so under CI a build that lost the app must fail here.
    if (underCi()) FAIL() << "The app was not built: " << appBinary() << " is missing (CI is set).";
    GTEST_SKIP() << "The app was not built: " << appBinary() << " is missing.";
  }
  h.start();
  // The flag is read here, after the fixture's constructor, so a fixture such as FolderPickE2e can
  // clear it there, start its peers first and launch the app itself.
  if (launchApp) h.launchApp();
}

// A test that expects the app to quit uses waitForAppExit(), which clears app() so that the check
// below does not apply.
void E2eTest::TearDown() {
  // A crash after the test's last wait is still a failure.
  if (h.app() && !h.app()->running())
    ADD_FAILURE() << "The app quit during the test: " << h.app()->describe();
  if (HasFailure() && !h.root().empty()) {
    std::cerr << "---- app log (tail) ----\n"
              << tail(h.appLog(), 60) << "\n---- service log (tail) ----\n"
              << tail(h.serviceLog(), 20) << "\n";
    if (std::getenv("LW_E2E_KEEP")) {
      // Taken before h.stop(), while the display is still up.
      h.screenshot(h.root() / "failure.png");
      h.keepFolders();
      std::cerr << "Kept the test's folders in " << h.root() << "\n";
    }
  }
  // Stopped before the warnings are read, so those printed during shutdown count as well. The log
  // is still there, as the folders go only with the harness itself.
  h.stop();
  if (!allowWarnings && !h.root().empty()) {
    const auto warnings = h.appWarnings();
    if (!warnings.empty()) {
      std::string text;
      for (const auto& w : warnings) text += "\n  " + w;
      ADD_FAILURE() << "The app printed warnings of its own:" << text;
    }
  }
}

}  // namespace lw::e2e
