#pragma once
// The app's widgets as AT-SPI shows them to screen readers, read and clicked through atspi_tool.py.
// Start the accessibility bus first, then launch the app with AppOptions::accessibility.
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace lw::e2e {

// Starts the accessibility bus on the test's bus (the accessibility_bus peer) and waits for it.
void startAccessibility(Harness& h);

// The app's tree: {"role", "name", "description", "states", "actions", "children"} per node.
Json accessibleTree(Harness& h);

// Every node of `tree`, depth first, that satisfies `match`.
std::vector<Json> findAccessible(const Json& tree, const std::function<bool(const Json&)>& match);
bool hasState(const Json& node, const std::string& state);

// Where a node is looked for: inside the first showing node with this role and name.
struct Within {
  std::string role, name;
};

// Does `action` ("click", "activate", …) on the first showing node with this role and name (inside
// `within`, if given); waits (bounded) for such a node to show, and fails the test when none does.
void actOnAccessible(Harness& h, const std::string& role, const std::string& name, const std::string& action,
                     const std::optional<Within>& within = std::nullopt);

}  // namespace lw::e2e
