#include "atspi.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace lw::e2e {

namespace {

// Debian's own interpreter: python3-gi and the Atspi typelib are installed for it.
constexpr const char* kPython = "/usr/bin/python3";

std::string tool() { return std::string(LW_E2E_TOOLS_DIR) + "/atspi_tool.py"; }

std::string appPid(Harness& h) {
  if (!h.app()) throw std::runtime_error("AT-SPI: the app is not running");
  return std::to_string(h.app()->pid());
}

void collect(const Json& node, const std::function<bool(const Json&)>& match, std::vector<Json>& found) {
  if (match(node)) found.push_back(node);
  for (const auto& child : node.value("children", Json::array())) collect(child, match, found);
}

}  // namespace

void startAccessibility(Harness& h) {
  h.startPeer("accessibility_bus");
  h.waitForBusName("org.a11y.Bus");
}

Json accessibleTree(Harness& h) {
  // The app registers with the registry shortly after its start: until then it is not listed.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string last;
  for (;;) {
    const auto r = h.run({kPython, tool(), "tree", appPid(h)}, kWait);
    if (r.status == 0) {
      auto tree = Json::parse(r.out, nullptr, false);
      if (!tree.is_discarded()) return tree;
    }
    last = r.err;
    if (!h.appRunning()) throw std::runtime_error("AT-SPI: the app exited");
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("AT-SPI tree: " + last);
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<Json> findAccessible(const Json& tree, const std::function<bool(const Json&)>& match) {
  std::vector<Json> found;
  collect(tree, match, found);
  return found;
}

bool hasState(const Json& node, const std::string& state) {
  const auto states = node.value("states", Json::array());
  return std::find(states.begin(), states.end(), state) != states.end();
}

void actOnAccessible(Harness& h, const std::string& role, const std::string& name, const std::string& action,
                     const std::optional<Within>& within) {
  std::vector<std::string> argv = {kPython, tool(), "act", appPid(h), role, name, action};
  if (within) argv.insert(argv.end(), {within->role, within->name});
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const auto r = h.run(argv, kWait);
    if (r.status == 0) return;
    if (r.status != 3 || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("AT-SPI " + action + " on " + role + " \"" + name + "\": " + r.err);
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace lw::e2e
