/*
 * Turns each question about the app's windows, and each action on them, into a run of the separate
 * lw_atspi program, which gets the app's pid and answers with an exit status and, for queries, a
 * line of JSON. windows, pageSize and pageButtons look once and give an empty result when the tool
 * reports failure; waitWindow and waitHidden poll on top of windows. The actions share retry,
 * which throws with the widget tree in its message. Nothing is cached between calls, so an answer
 * may be out of date as soon as it is returned.
 */
#include "atspi.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace lw::e2e::atspi {

namespace {

using Clock = std::chrono::steady_clock;

std::string tool() { return (harnessFolders().peers / "lw_atspi").string(); }

std::string pidOf(Harness& h) {
  if (!h.app()) throw std::runtime_error("AT-SPI: the app is not running");
  return std::to_string(h.app()->pid());
}

// Runs the tool until it finds what it is after (status 0) or the wait ends.
void retry(Harness& h, const std::vector<std::string>& args, const std::string& what) {
  // The deadline is checked only after a run, so the tool gets at least one try and the last may
  // end later than kWait.
  const auto deadline = Clock::now() + kWait;
  RunResult r;
  for (;;) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    r = h.run(argv, 15s);
    if (r.status == 0) return;
    // Only status 3, nothing matched, can change by waiting. Status 4 for a missing action or 2
    // for bad arguments fails at once.
    if (r.status != 3 || Clock::now() > deadline || !h.appRunning()) break;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("AT-SPI: " + what + " failed (" + std::to_string(r.status) + "): " + r.err +
                           "\nThe app's windows:\n" + tree(h));
}

}  // namespace

std::vector<Window> windows(Harness& h) {
  std::vector<Window> result;
  if (!h.app()) return result;
  const auto r = h.run({tool(), "windows", pidOf(h)}, 15s);
  // With exceptions off, unreadable output becomes a discarded value, which is not an array and so
  // fails the check below.
  const auto list = Json::parse(r.out, nullptr, false);
  if (r.status != 0 || !list.is_array()) return result;
  for (const auto& w : list) {
    result.push_back(
        {w.value("name", ""), w.value("role", ""), w.value("active", false), w.value("showing", false)});
  }
  return result;
}

std::optional<Window> window(Harness& h, const std::string& name) {
  for (auto& w : windows(h))
    if (w.name == name) return w;
  return std::nullopt;
}

Window waitWindow(Harness& h, const std::string& name, const std::function<bool(const Window&)>& match,
                  const std::string& what) {
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    // The match is tested before the deadline, so a window that turns up during the last poll
    // still counts.
    if (const auto w = window(h, name); w && match(*w)) return *w;
    if (Clock::now() > deadline || !h.appRunning()) {
      std::string seen;
      for (const auto& w : windows(h))
        seen +=
            "\n  \"" + w.name + "\" " + w.role + (w.showing ? " showing" : "") + (w.active ? " active" : "");
      throw std::runtime_error("AT-SPI: timed out waiting for the window \"" + name + "\" to be " + what +
                               "; the app's windows:" + (seen.empty() ? " none" : seen));
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<std::string> pageButtons(Harness& h, const std::string& window) {
  std::vector<std::string> names;
  if (!h.app()) return names;
  const auto r = h.run({tool(), "page-buttons", pidOf(h), window}, 15s);
  const auto list = Json::parse(r.out, nullptr, false);
  // A window without a page (status 3) and a page without buttons (an empty list) look the same to
  // the caller.
  if (r.status != 0 || !list.is_array()) return names;
  for (const auto& name : list) names.push_back(name.get<std::string>());
  return names;
}

std::optional<std::pair<int, int>> pageSize(Harness& h, const std::string& window) {
  if (!h.app()) return std::nullopt;
  const auto r = h.run({tool(), "page-size", pidOf(h), window}, 15s);
  const auto size = Json::parse(r.out, nullptr, false);
  if (r.status != 0 || !size.is_array() || size.size() != 2) return std::nullopt;
  return std::pair<int, int>{size[0], size[1]};
}

void waitHidden(Harness& h, const std::string& name) {
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    const auto w = window(h, name);
    // An app that has exited lists no windows, so that ends the wait too.
    if (!w || !w->showing) return;
    if (Clock::now() > deadline)
      throw std::runtime_error("AT-SPI: timed out waiting for the window \"" + name + "\" to go");
    std::this_thread::sleep_for(50ms);
  }
}

void press(Harness& h, const std::string& window, const std::string& button) {
  retry(h, {"press", pidOf(h), window, button}, "pressing \"" + button + "\" in \"" + window + "\"");
}

void pressInPage(Harness& h, const std::string& window) {
  retry(h, {"press-page", pidOf(h), window}, "clicking into the page of \"" + window + "\"");
}

void setText(Harness& h, const std::string& window, const std::string& text) {
  retry(h, {"set-text", pidOf(h), window, text}, "typing into \"" + window + "\"");
}

std::string tree(Harness& h) {
  // Returns text where pidOf would throw, because retry calls this while building its own error
  // message.
  if (!h.app()) return "(no app)";
  return h.run({tool(), "tree", pidOf(h)}, 15s).out;
}

Json accessibleTree(Harness& h) {
  // The app registers with the registry shortly after its start: until then it is not listed.
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    const auto r = h.run({tool(), "nodes", pidOf(h)}, 15s);
    if (r.status == 0) {
      auto tree = Json::parse(r.out, nullptr, false);
      if (!tree.is_discarded()) return tree;
    }
    if (!h.appRunning()) throw std::runtime_error("AT-SPI: the app exited");
    if (Clock::now() > deadline) throw std::runtime_error("AT-SPI: no tree of the app: " + r.err);
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

void collect(const Json& node, const std::function<bool(const Json&)>& match, std::vector<Json>& found) {
  // A match does not stop the descent: a matching panel with a matching button inside gives two
  // entries, the panel first, each a copy with its whole subtree.
  if (match(node)) found.push_back(node);
  for (const auto& child : node.value("children", Json::array())) collect(child, match, found);
}

}  // namespace

std::vector<Json> findAccessible(const Json& tree, const std::function<bool(const Json&)>& match) {
  std::vector<Json> found;
  collect(tree, match, found);
  return found;
}

bool hasState(const Json& node, const std::string& state) {
  // value() returns a new copy on each call, so both iterators must come from this one variable.
  const auto states = node.value("states", Json::array());
  return std::find(states.begin(), states.end(), state) != states.end();
}

void actOnAccessible(Harness& h, const std::string& role, const std::string& name, const std::string& action,
                     const std::optional<Within>& within) {
  std::vector<std::string> args = {"act", pidOf(h), role, name, action};
  // The tool reads these by position and takes either both or neither; one alone would be bad use,
  // status 2.
  if (within) args.insert(args.end(), {within->role, within->name});
  retry(h, args, action + " on " + role + " \"" + name + "\"");
}

}  // namespace lw::e2e::atspi
