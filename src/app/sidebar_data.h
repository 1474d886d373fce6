#pragma once
// The user's recent sessions, fetched by the page itself and grouped by car, for the sidebar.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lifetime.h"
#include "support/observable.h"
#include "support/task.h"

namespace lw {

class WebView;

class SidebarData {
 public:
  struct Session {
    std::string id;
    std::string track;
    std::optional<std::string> car;
    std::optional<std::string> started_at;
    std::optional<double> best_time;
    bool operator==(const Session&) const = default;
  };
  struct Group {
    std::string title;
    std::vector<Session> sessions;
    bool operator==(const Group&) const = default;
  };

  // Asks the page for the session list and replaces `groups` when the answer decodes; any failure
  // leaves `groups` as it was. The view must outlive the call (the hub's main view does).
  Task<void> refresh(WebView& web);

  // Replaced as a whole on every successful refresh; never cleared.
  Observable<std::vector<Group>> groups;

 private:
  // Refreshes still running when this goes see that it has gone.
  Lifetime life_;
};

// The script run in the page, as a function body.
extern const char* const kSessionsScript;

// Answers larger than this are not decoded: they would stall the window for no useful sidebar.
inline constexpr std::size_t kSessionsAnswerLimit = 32u << 20;
inline constexpr std::size_t kSessionsPerGroup = 6;

// The sessions of an /api/sessions answer, or nothing when any part of it does not decode.
std::optional<std::vector<SidebarData::Session>> decodeSessions(const std::string& text);
// By car ("Sessions" without one) in order of first appearance, at most six sessions each.
std::vector<SidebarData::Group> groupSessions(const std::vector<SidebarData::Session>& sessions);
// "%d:%06.3f" of whole minutes and the rest; empty when the minutes do not fit 64 bits.
std::string formatLapTime(double seconds);

// One session row: the track, the start date and best lap below it, and the selection tag.
struct SessionRow {
  std::string title;
  std::string detail;
  std::string tag;
};
SessionRow sessionRow(const SidebarData::Session& session);

}  // namespace lw
