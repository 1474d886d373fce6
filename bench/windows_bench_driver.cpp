// The main window and the tray, measured on a private desktop of its own (the end-to-end harness):
//   (a) a sidebar refresh: from the page's load event to the redrawn sidebar, against the page's own
//       fetch of the same session list (goal: within one frame, 16.7 ms, of the page's own work)
//   (b) a route change: from choosing a sidebar row (the app's select-sidebar action) to the page's
//       finished render, against the page's own pushState + popstate + render (goal: within one frame)
//   (c) the idle app, window closed, tray only: CPU time of the UI process over 60 s (goal: none), and
//       each thread that used any
//   (d) the UI process's resident memory showing the service's page, against a bare WebKitGTK window
//       (bench/bare_webkit) showing the same page (goal: ratio <= 1.2)
//
//   lw_windows_driver [--runs=N] [--idle-seconds=S]      (defaults 15 and 60)
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using lw::e2e::Harness;
using lw::e2e::Json;
using namespace std::chrono_literals;

constexpr double kFrameMs = 1000.0 / 60;

double wallMs() { return static_cast<double>(g_get_real_time()) / 1000.0; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string sidebarState(Harness& h) {
  GVariant* reply = g_dbus_connection_call_sync(
      h.bus(), lw::e2e::kAppId, lw::e2e::kAppObjectPath, "org.gtk.Actions", "Describe",
      g_variant_new("(s)", "sidebar-rows"), G_VARIANT_TYPE("((bgav))"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (!reply) return {};
  gchar* printed = g_variant_print(reply, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

// utime + stime in clock ticks, and the resident set in KiB, of one process.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// Time on the CPU of each thread of a process, in nanoseconds (schedstat: exact, where clock ticks only
// sample), by thread id, with the thread's name.
struct ThreadTime {
  std::string name;
  long long ns = 0;
};
std::map<std::string, ThreadTime> threadTimes(pid_t pid) {
  std::map<std::string, ThreadTime> threads;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat");
    ThreadTime time;
    if (std::getline(comm, time.name) && schedstat >> time.ns)
      threads[task.path().filename().string()] = time;
  }
  return threads;
}

// The threads that ran between two readings, with how long. WebKitGTK's UI process polls the system's
// memory use from a thread of its own ("MemoryPressureMonitor", shown by its last 15 characters) every
// few seconds.
void printThreads(const std::map<std::string, ThreadTime>& before,
                  const std::map<std::string, ThreadTime>& after) {
  for (const auto& [id, was] : before)
    if (!after.count(id))
      std::printf("    thread %-8s %-16s ended during the wait (what it used then is not shown)\n",
                  id.c_str(), was.name.c_str());
  for (const auto& [id, now] : after) {
    const auto was = before.find(id);
    const long long spent = now.ns - (was == before.end() ? 0 : was->second.ns);
    if (spent > 0)
      std::printf("    thread %-8s %-16s %8.3f ms\n", id.c_str(), now.name.c_str(),
                  static_cast<double>(spent) / 1e6);
  }
}

long long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

void sessionsMode(Harness& h, const std::string& mode) {
  h.run({"curl", "-sS", "--fail", "--cacert", h.certificate().string(), "-X", "POST", "--data", mode,
         h.serviceURL("/__e2e/sessions")});
}

void verdict(const char* what, double app, double own, const char* unit) {
  const double over = app - own;
  std::printf(
      "%-44s app %8.2f %s  page's own %8.2f %s  over by %7.2f %s  ratio %5.2f  (goal: within %.1f ms: %s)\n",
      what, app, unit, own, unit, over, unit, own > 0 ? app / own : 0.0, kFrameMs,
      over <= kFrameMs ? "meets" : "misses");
}

int run(int runs, int idleSeconds) {
  Harness h;
  h.start();
  h.launchApp();
  sessionsMode(h, "changing");

  // (a) refresh after each load of the bench page
  h.navigate("/__e2e/pages/sidebar_bench.html");
  h.waitReport({{"page", "sidebar_bench"}, {"kind", "own"}});
  std::vector<double> refresh;
  Json own;
  for (int i = 0; i <= runs; ++i) {
    const auto mark = h.reportMark();
    const std::string before = sidebarState(h);
    h.activateAction("reload");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sidebarState(h) == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200us);
    const double done = wallMs();
    own = h.waitReport({{"page", "sidebar_bench"}, {"kind", "own"}}, mark);
    if (i > 0) refresh.push_back(done - own.at("at").get<double>());  // the first one warms up
  }

  // (b) route changes on the same page
  std::vector<double> route;
  const char* tags[] = {"tracks", "wall"};
  const char* routes[] = {"/tracks", "/live/wall"};
  for (int i = 0; i <= 2 * runs; ++i) {
    const auto mark = h.reportMark();
    const double start = wallMs();
    h.activateAction("select-sidebar", g_variant_new_string(tags[i % 2]));
    const auto done =
        h.waitReport({{"page", "sidebar_bench"}, {"kind", "route"}, {"route", routes[i % 2]}}, mark);
    if (i > 0) route.push_back(done.at("at").get<double>() - start);
  }

  std::printf("sidebar refresh, %d loads: median %.2f ms (all: ", runs, median(refresh));
  for (double v : refresh) std::printf("%.1f ", v);
  std::printf(")\n");
  verdict("sidebar refresh (load to redrawn sidebar)", median(refresh), own.at("fetch_ms").get<double>(),
          "ms");
  verdict("route change (row chosen to page rendered)", median(route), own.at("route_ms").get<double>(),
          "ms");

  // (d) memory, while the window shows the service's page
  h.navigate("/");
  std::this_thread::sleep_for(3s);
  const pid_t app = h.app()->pid();
  const long long appRss = rssKiB(app);
  lw::e2e::Spawn bare{{LW_BARE_WEBKIT, h.serviceURL("/"), h.certificate().string()},
                      h.baseEnv(),
                      h.root() / "logs" / "bare_webkit.log"};
  auto bareProcess = lw::e2e::spawnProcess("bare_webkit", bare);
  std::this_thread::sleep_for(5s);
  const long long bareRss = rssKiB(bareProcess->pid());
  bareProcess->stop();
  const double ratio = bareRss > 0 ? static_cast<double>(appRss) / static_cast<double>(bareRss) : 0;
  std::printf("%-44s app %8lld KiB  bare WebKitGTK %8lld KiB  ratio %5.2f  (goal <= 1.2: %s)\n",
              "UI process resident memory, same page", appRss, bareRss, ratio,
              ratio <= 1.2 ? "meets" : "misses");

  // (c) idle: close the window as a user does, then watch the UI process
  auto windows = h.appWindows();
  for (const auto& window : windows)
    h.xdotool({"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"});
  // A bare WebKitGTK window that hid itself after its load idles beside it over the same time.
  lw::e2e::Spawn hidden{{LW_BARE_WEBKIT, "--hide-after-load", h.serviceURL("/"), h.certificate().string()},
                        h.baseEnv(),
                        h.root() / "logs" / "bare_webkit_hidden.log"};
  auto hiddenProcess = lw::e2e::spawnProcess("bare_webkit_hidden", hidden);
  std::this_thread::sleep_for(5s);
  const bool closed = h.appWindows().empty();
  const pid_t hiddenPid = hiddenProcess->pid();
  const long long before = cpuTicks(app), bareBefore = cpuTicks(hiddenPid);
  const auto threadsBefore = threadTimes(app), bareThreadsBefore = threadTimes(hiddenPid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const long long used = cpuTicks(app) - before, bareUsed = cpuTicks(hiddenPid) - bareBefore;
  const auto threadsAfter = threadTimes(app), bareThreadsAfter = threadTimes(hiddenPid);
  hiddenProcess->stop();
  const long tick = sysconf(_SC_CLK_TCK);
  const auto ms = [tick](long long ticks) {
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(tick);
  };
  std::printf("%-44s %lld ticks = %.0f ms of CPU in %d s%s  (goal: none: %s)\n",
              "idle app, window closed, tray only", used, ms(used), idleSeconds,
              closed ? "" : " (the window did not close!)", used == 0 && closed ? "meets" : "misses");
  printThreads(threadsBefore, threadsAfter);
  std::printf("%-44s %lld ticks = %.0f ms of CPU in the same %d s\n", "bare WebKitGTK, its window hidden",
              bareUsed, ms(bareUsed), idleSeconds);
  printThreads(bareThreadsBefore, bareThreadsAfter);
  h.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15, idle = 60;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0)
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--idle-seconds=", 0) == 0)
      idle = std::max(1, std::atoi(arg.c_str() + 15));
    else {
      std::cerr << "usage: lw_windows_driver [--runs=N] [--idle-seconds=S]\n";
      return 2;
    }
  }
  lw::e2e::harnessFolders() = {LW_E2E_PEERS_DIR, LW_E2E_PAGES_DIR};
  try {
    return run(runs, idle);
  } catch (const std::exception& e) {
    std::cerr << "lw_windows_driver: " << e.what() << "\n";
    return 1;
  }
}
