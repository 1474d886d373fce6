#include "bridge/transport.h"

#include <optional>

#include "bridge/command_table.h"
#include "support/bridge_error.h"
#include "support/log.h"
#include "support/service_address.h"

namespace lw {

namespace {

// Deeper bodies are refused: copying or printing a JSON value recurses once per level.
constexpr int kMaxBodyDepth = 256;

struct TooDeep {};

// The body as JSON, or nothing when it does not parse or nests deeper than kMaxBodyDepth.
std::optional<Json> parseBody(const std::string& body) {
  try {
    return Json::parse(body, [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kMaxBodyDepth)
        throw TooDeep{};
      return true;
    });
  } catch (const Json::exception&) {
    log::caught(log::Level::debug, "reading a page message");
    return std::nullopt;
  } catch (const TooDeep&) {
    log::debug("a page message nested deeper than ", kMaxBodyDepth, " levels was refused");
    return std::nullopt;
  }
}

bool senderAllowed(const MessageOrigin& origin) {
  // Scheme, host and port: another port of the service host is another origin.
  return origin.mainFrame && origin.protocol == "https" &&
         serviceAddress().isOrigin(origin.protocol, origin.host, origin.port);
}

}  // namespace

Task<Reply> handleMessage(MacHub& hub, const CommandTable& table, MessageOrigin origin, std::string body) {
  const Reply refused{NoValue{}, std::string("Not allowed")};
  if (!senderAllowed(origin)) co_return refused;
  auto parsed = parseBody(body);
  body.clear();
  if (!parsed || !parsed->is_object()) co_return refused;
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) co_return refused;
  std::string name = cmd->get<std::string>();
  const auto args = parsed->find("args");
  Json arguments = args != parsed->end() && args->is_object() ? std::move(*args) : Json::object();
  parsed.reset();

  Reply reply;
  try {
    reply.result = co_await table.run(name, std::move(arguments), hub);
  } catch (const BridgeError& e) {
    log::debug("command ", name, " answered: ", e.message);
    reply = Reply{NoValue{}, e.message};
  } catch (const std::exception& e) {
    log::caught(log::Level::info, "command " + name);
    reply = Reply{NoValue{}, std::string(e.what())};
  } catch (...) {
    log::caught(log::Level::warning, "command " + name);
    reply = Reply{NoValue{}, std::string("Unknown error")};
  }
  co_return reply;
}

}  // namespace lw
