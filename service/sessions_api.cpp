/*
 * Answers the session list from a fixed fixture, bent by a process-wide mode that tests can switch
 * while the service runs. Each GET counts itself in gServed, builds a new copy of the list, lets
 * gMode replace or alter the answer, and sends it. The switch handler writes gMode and reports
 * gServed, and that shared state is the only link between the two handlers. The environment may
 * set the first mode when the handlers are registered.
 */
#include "sessions_api.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lw::service {
namespace {

// Error replaces the list with a 500; NumericId and Changing edit the list before it is sent.
enum class Mode { Ok, Error, NumericId, Changing };

// One mode per process: the answer every listener gives.
Mode gMode = Mode::Ok;
long long gServed = 0;  // answers given, so a test knows the page has asked again

// The match is exact, so "ok" followed by a newline gives nullopt.
std::optional<Mode> parseMode(std::string_view text) {
  if (text == "ok") return Mode::Ok;
  if (text == "error") return Mode::Error;
  if (text == "numeric-id") return Mode::NumericId;
  if (text == "changing") return Mode::Changing;
  return std::nullopt;
}

// In display order, newest first: cars appear in the order of their latest session, a car has more
// sessions than the sidebar shows, and some sessions have no car, no date or no lap time.
nlohmann::json fixture() {
  using nlohmann::json;
  json sessions = json::array();
  // A discarded value serves as a marker for the car: the key is then left out, whereas a null car
  // is written as null. Clients thus meet both forms.
  auto add = [&](const char* id, const char* track, json car, json startedAt, json best) {
    json s = {{"id", id}, {"track", track}, {"started_at", startedAt}, {"best_time", best}};
    if (!car.is_discarded()) s["car"] = car;
    sessions.push_back(s);
  };
  const json none = json(nullptr);
  const json absent = json(json::value_t::discarded);
  add("ses-2406-spa-1", "Spa-Francorchamps", "Porsche 911 GT3 Cup", "2024-06-14T09:12:00Z", 139.874);
  add("ses-2406-spa-0", "Spa-Francorchamps", "Porsche 911 GT3 Cup", "2024-06-13T15:40:00Z", 141.203);
  add("ses-2406-zan-2", "Zandvoort", "Mazda MX-5 Cup", "2024-06-08T11:05:00Z", 104.551);
  add("ses-2405-nur-4", "N\u00FCrburgring GP", "Porsche 911 GT3 Cup", "2024-05-30T10:20:00Z", 118.036);
  add("ses-2405-kar-1", "Genk karting", none, "2024-05-26T16:00:00Z", 52.31);
  add("ses-2405-zan-1", "Zandvoort", "Mazda MX-5 Cup", "2024-05-19T13:30:00Z", none);
  add("ses-2405-hoc-3", "Hockenheimring", "Porsche 911 GT3 Cup", "2024-05-11T09:00:00Z", 101.662);
  add("ses-2404-mon-2", "Monza", "Porsche 911 GT3 Cup", "2024-04-27T14:45:00Z", 107.418);
  add("ses-2404-mon-1", "Monza", "Porsche 911 GT3 Cup", "2024-04-26T10:10:00Z", 108.992);
  add("ses-2404-imo-1", "Imola", "Porsche 911 GT3 Cup", none, 103.77);
  add("ses-2403-pau-1", "Pau-Arnos", absent, "2024-03-30T12:00:00Z", 77.5);
  add("ses-2403-spa-9", "Spa-Francorchamps", "Porsche 911 GT3 Cup", "2024-03-16T09:00:00Z", 143.05);
  sessions[0]["laps"] = 18;  // keys the app does not know are ignored
  return sessions;
}

// A method other than GET is refused before the count, so gServed counts list requests alone.
void sessionsAnswer(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  try {
    if (std::string_view(soup_server_message_get_method(msg)) != "GET") {
      respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Method not allowed\n");
      return;
    }
    // Counted before the mode is looked at, so error answers count too.
    ++gServed;
    // The answer goes out at once rather than waiting on the client's delayed acknowledgement.
    if (GSocket* socket = soup_server_message_get_socket(msg))
      g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    // A new list per request, so the edits below never carry over into the next answer.
    auto sessions = fixture();
    switch (gMode) {
      case Mode::Error:
        respond(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "application/json", "{\"error\": \"unavailable\"}\n");
        return;
      case Mode::NumericId:
        // Index 2 is the first Zandvoort session; the edits here go by position, so reordering the
        // fixture changes which session they hit.
        sessions[2]["id"] = 2406;
        break;
      case Mode::Changing:  // every answer differs, so each refresh redraws; odd ones also lack Pau-Arnos
        sessions[0]["track"] = "Spa-Francorchamps #" + std::to_string(gServed);
        // The time stays between 139.000 and 139.999: the fifth answer gives 139.005, and the
        // thousandth starts again at 139.000. The track name carries the full count, so answers
        // still differ after that.
        sessions[0]["best_time"] = 139.0 + static_cast<double>(gServed % 1000) / 1000;
        // Index 10 is the Pau-Arnos session, the one without a car key.
        if (gServed % 2) sessions.erase(10);
        break;
      case Mode::Ok:
        break;
    }
    respond(msg, SOUP_STATUS_OK, "application/json", sessions.dump());
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

// Reads or changes the state that sessionsAnswer works from. A POST takes effect with the next
// list request and does not reset the count.
void sessionsSwitch(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  try {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    // The view takes its length from the body and falls back to an empty text when there is no
    // body.
    std::string_view text(body && body->data ? body->data : "",
                          body ? static_cast<std::size_t>(body->length) : 0);
    const std::string_view method = soup_server_message_get_method(msg);
    // Reading the count does not raise it, so a test can poll without disturbing what it measures.
    if (method == "GET") {
      respond(msg, SOUP_STATUS_OK, "application/json", nlohmann::json{{"served", gServed}}.dump());
      return;
    }
    auto mode = parseMode(text);
    // A wrong method and an unknown word get the same 400, and gMode keeps its value.
    if (method != "POST" || !mode) {
      respond(msg, SOUP_STATUS_BAD_REQUEST, "text/plain; charset=utf-8",
              "POST ok, error, numeric-id or changing\n");
      return;
    }
    gMode = *mode;
    respond(msg, SOUP_STATUS_OK, "text/plain; charset=utf-8", "ok\n");
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

}  // namespace

void addSessionsApi(SoupServer* server, const Options& options) {
  // Read once, at registration. Any word parseMode knows is accepted; another value leaves the
  // mode as it is.
  if (const char* start = std::getenv("LW_SERVICE_SESSIONS"))
    if (auto mode = parseMode(start)) gMode = *mode;
  soup_server_add_handler(server, "/api/sessions", sessionsAnswer, nullptr, nullptr);
  // Without test pages the switch has no handler, and the mode stays as it was at the start.
  if (options.testPages) soup_server_add_handler(server, "/__e2e/sessions", sessionsSwitch, nullptr, nullptr);
}

}  // namespace lw::service
