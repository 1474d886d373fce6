/*
 * Builds the sidebar's rows from grouped sessions and turns a chosen row's tag into a page
 * navigation or a hub event. The tag links the two halves: sidebarRows writes it, SidebarSelection
 * keeps it and routeSelection maps it to a path, so a fixed tag changed in one place must change
 * in the other.
 */
#include "app/main_window_model.h"

#include <utility>

#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "hub/mac_hub.h"
#include "support/unicode.h"

namespace lw {

namespace {

// Cut by bytes first so a huge title costs no more than a short one, then by user-perceived characters.
std::string drawable(const std::string& text) {
  constexpr std::size_t kByteLimit = kSidebarTextLimit * 32;
  // A character takes at least one byte, so a text of at most 200 bytes cannot hold more than 200
  // characters and needs no segmenting.
  if (text.size() <= kSidebarTextLimit) return text;
  std::string_view head(text);
  if (head.size() > kByteLimit) {
    head = head.substr(0, kByteLimit);
    while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.remove_suffix(1);
    // The loop took off the continuation bytes, so a lead byte now at the end has lost its tail;
    // dropping it keeps the head from ending in a broken UTF-8 sequence.
    if (!head.empty() && static_cast<unsigned char>(head.back()) >= 0xC0) head.remove_suffix(1);
  }
  std::string cut = graphemePrefix(head, kSidebarTextLimit);
  // Comparing with the full text catches both cuts, by bytes and by characters.
  if (cut.size() < text.size()) cut += "\u2026";
  return cut;
}

}  // namespace

std::vector<SidebarRow> sidebarRows(const std::vector<SidebarData::Group>& groups,
                                    const std::string& statusLine) {
  std::vector<SidebarRow> rows = {
      {"", "Garage", "", "car.fill", "home"},
      {"", "All sessions", "", "list.bullet", "sessions"},
      {"", "Tracks", "", "flag.checkered", "tracks"},
      {"Live", "Pit wall", "", "rectangle.split.2x2", "wall"},
      {"Live", "Live streams", "", "dot.radiowaves.left.and.right", "live"},
  };
  std::size_t drawn = 0;
  for (const auto& group : groups) {
    if (drawn++ == kSidebarGroupLimit) break;
    const std::string section = drawable(group.title);
    for (const auto& session : group.sessions) {
      auto row = sessionRow(session);
      rows.push_back({section, drawable(row.title), drawable(row.detail), "", std::move(row.tag)});
    }
  }
  rows.push_back({"This Computer", statusLine, "", "film.stack", "uploads"});
  rows.push_back({"This Computer", "Settings", "", "gearshape", "settings"});
  return rows;
}

bool opensSection(const std::vector<SidebarRow>& rows, std::size_t index) {
  if (index >= rows.size() || rows[index].section.empty()) return false;
  // Only neighbours are compared, so the rows of one section must stay together.
  return index == 0 || rows[index - 1].section != rows[index].section;
}

std::string spokenName(const SidebarRow& row) {
  return row.detail.empty() ? row.title : row.title + ", " + row.detail;
}

void routeSelection(MacHub& hub, const std::optional<std::string>& pick) {
  if (!pick) return;
  const std::string& tag = *pick;
  static const std::pair<const char*, const char*> kRoutes[] = {
      {"home", "/"},          {"sessions", "/sessions"}, {"tracks", "/tracks"},
      {"wall", "/live/wall"}, {"live", "/live"},
  };
  for (const auto& [name, path] : kRoutes) {
    if (tag == name) {
      webHosts(hub).main().navigate(path);
      return;
    }
  }
  if (tag == "uploads") {
    hub.emit("open-uploads");
  } else if (tag == "settings") {
    webHosts(hub).main().navigate("/settings");
  } else if (tag.starts_with("s:")) {
    // "s:42" opens "/s/42"; a tag that matches no branch does nothing.
    webHosts(hub).main().navigate("/s/" + tag.substr(2));
  }
}

void SidebarSelection::select(MacHub& hub, std::optional<std::string> tag) {
  // Choosing the current row again does not navigate, and neither does a first choice of "home",
  // the starting value.
  if (tag == pick_) return;
  pick_ = std::move(tag);
  routeSelection(hub, pick_);
}

}  // namespace lw
