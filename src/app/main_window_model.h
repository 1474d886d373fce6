#pragma once
// The main window's sidebar as plain data, and what choosing one of its rows does to the page.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/sidebar_data.h"

namespace lw {

class MacHub;

struct SidebarRow {
  std::string section;  // header of the row's section; empty for the first, untitled one
  std::string title;
  std::string detail;  // second line of a session row; empty otherwise
  std::string symbol;  // symbol name of the row's icon; empty for session rows
  std::string tag;
  bool operator==(const SidebarRow&) const = default;
};

// What the sidebar draws at most: the first groups of a long list and the first characters of a long
// title, so an answer of any size leaves a usable window. Tags (and so routes) are never shortened.
inline constexpr std::size_t kSidebarGroupLimit = 100;
inline constexpr std::size_t kSidebarTextLimit = 200;  // user-perceived characters

// Every row, top to bottom: the fixed rows, one section per group, then the two rows about this computer
// under "This Computer" (a header only the window shows).
std::vector<SidebarRow> sidebarRows(const std::vector<SidebarData::Group>& groups,
                                    const std::string& statusLine);

// Whether a section header goes above rows[index]: the first row of each titled section.
bool opensSection(const std::vector<SidebarRow>& rows, std::size_t index);

// What a screen reader says for a row: its title, and a session row's second line after a comma.
std::string spokenName(const SidebarRow& row);

// The action for a newly selected tag (none: the selection was cleared).
void routeSelection(MacHub& hub, const std::optional<std::string>& pick);

// The selected row's tag; starts at "home" and routes only when it changes.
class SidebarSelection {
 public:
  void select(MacHub& hub, std::optional<std::string> tag);
  const std::optional<std::string>& pick() const { return pick_; }

 private:
  std::optional<std::string> pick_ = std::string("home");
};

}  // namespace lw
