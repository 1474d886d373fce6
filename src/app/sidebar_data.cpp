/*
 * Fetches the recent sessions through a script run in the page, groups them by car and formats
 * them as sidebar rows. refresh drives the path: the script's text goes to decodeSessions, the
 * result to groupSessions, and the groups are published in one step. An answer is taken whole or
 * not at all, so a failure on the way leaves the earlier groups in place.
 */
#include "app/sidebar_data.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "support/log.h"
#include "support/unicode.h"

namespace lw {

// An HTTP error yields null instead of the response's text, so an error page is not taken for a
// session list.
const char* const kSessionsScript =
    "const r = await fetch('/api/sessions', {credentials: 'same-origin'}); return r.ok ? await r.text() : "
    "null;";

namespace {

using Json = nlohmann::json;

// A key that is absent or null is none; any other type than `want` fails the whole answer.
template <typename T>
bool optionalField(const Json& object, const char* key, Json::value_t want, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // number_float stands for any number here: the parser gives 83 an integer type, and comparing
  // types alone would refuse a lap of exactly 83 seconds.
  if (want == Json::value_t::number_float ? !it->is_number() : it->type() != want) return false;
  out = it->get<T>();
  return true;
}

bool requiredText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<std::vector<SidebarData::Session>> decodeSessions(const std::string& text) {
  if (text.size() > kSessionsAnswerLimit) return std::nullopt;
  const Json answer = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_array()) return std::nullopt;  // also what a parse failure gives (discarded)
  std::vector<SidebarData::Session> sessions;
  sessions.reserve(answer.size());
  for (const auto& element : answer) {
    if (!element.is_object()) return std::nullopt;
    SidebarData::Session session;
    // One bad element refuses the whole list: an id of 7 instead of "7" gives nothing, even after
    // good elements.
    if (!requiredText(element, "id", session.id) || !requiredText(element, "track", session.track) ||
        !optionalField(element, "car", Json::value_t::string, session.car) ||
        !optionalField(element, "started_at", Json::value_t::string, session.started_at) ||
        !optionalField(element, "best_time", Json::value_t::number_float, session.best_time))
      return std::nullopt;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::vector<SidebarData::Group> groupSessions(const std::vector<SidebarData::Session>& sessions) {
  std::vector<SidebarData::Group> groups;
  std::map<std::string, std::size_t> index;  // key → position in groups
  for (const auto& session : sessions) {
    // A car that is itself named "Sessions" shares the group of the sessions without a car.
    const std::string& key = session.car ? *session.car : std::string("Sessions");
    // The size before the push is the position the new group will take. A position stays right
    // when the vector grows, where a pointer would not.
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    auto& bucket = groups[it->second].sessions;
    if (bucket.size() < kSessionsPerGroup) bucket.push_back(session);
  }
  return groups;
}

std::string formatLapTime(double seconds) {
  const double whole = std::trunc(seconds / 60);
  // Beyond what a signed 64-bit minute count holds (or not a number): no time is shown.
  if (!(whole >= -9.2e18 && whole <= 9.2e18)) return {};
  // The cast is defined only within range: 9.2e18 lies just below 2^63, and NaN fails both
  // comparisons above, so the negated test turns it away too.
  const auto minutes = static_cast<std::int64_t>(whole);
  const double rest = seconds - static_cast<double>(minutes) * 60;
  char text[64];
  // The padding to six characters keeps two digits before the point: 65.5 seconds is 1 minute and
  // 5.5, shown as "1:05.500".
  std::snprintf(text, sizeof text, "%lld:%06.3f", static_cast<long long>(minutes), rest);
  return text;
}

SessionRow sessionRow(const SidebarData::Session& session) {
  SessionRow row;
  row.title = session.track;
  if (session.started_at) row.detail = graphemePrefix(*session.started_at, 10);
  if (session.best_time) {
    const std::string time = formatLapTime(*session.best_time);
    if (!time.empty()) row.detail += " \u00B7 " + time;
  }
  row.tag = "s:" + session.id;
  return row;
}

Task<void> SidebarData::refresh(WebView& web) {
  // Taken before the wait, because this object may be gone after it; no member may be touched
  // until the token has been checked.
  const auto alive = life_.token();
  ScriptResult result;
  try {
    auto call = web.callAsyncJavaScript(kSessionsScript);
    result = co_await call;
  } catch (...) {
    log::caught(log::Level::debug, "reading the sessions for the sidebar");
    co_return;  // the script failed, the page went away, or there is no page
  }
  if (alive.expired() || result.kind != ScriptResult::Kind::Text) co_return;
  auto sessions = decodeSessions(result.text);
  if (!sessions) co_return;
  // An empty array is a valid answer and replaces the groups with none.
  groups.set(groupSessions(*sessions));
}

}  // namespace lw
