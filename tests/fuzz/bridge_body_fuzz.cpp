// A bridge message body from the page, any bytes, through the origin rule, the body parser, the command
// table and its argument readers: exactly one reply, and the reply serialises.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/command_table.h"
#include "bridge/transport.h"
#include "hub/mac_hub.h"
#include "support/manual_loop.h"
#include "support/service_address.h"

namespace {

lw::Task<lw::CommandResult> echo(lw::Json args, lw::MacHub&) {
  lw::Json out = lw::Json::object();
  for (const auto& [key, value] : args.items()) {
    if (auto n = lw::intArg(args, key))
      out[key] = *n;
    else if (auto d = lw::doubleArg(args, key))
      out[key] = *d;
    else if (auto s = lw::stringArg(args, key))
      out[key] = *s;
    else if (auto b = lw::boolArg(args, key))
      out[key] = *b;
  }
  co_return out;
}

lw::Task<void> deliver(lw::MacHub& hub, const lw::CommandTable& table, lw::MessageOrigin origin,
                       std::string body, int& replies) {
  const lw::Reply reply = co_await lw::handleMessage(hub, table, std::move(origin), std::move(body));
  ++replies;
  if (const auto* value = std::get_if<lw::Json>(&reply.result))
    (void)value->dump(-1, ' ', false, lw::Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lw::ManualLoop loop;
  static lw::MacHub hub(lw::Platform{}, lw::SettingsStore("/nonexistent/lw-bridge-fuzz/settings.json"));
  static const lw::CommandTable table = [] {
    lw::CommandTable t;
    lw::registerFileCommands(t);
    t.add("echo", echo);
    return t;
  }();
  if (size == 0) return 0;
  // The first byte picks the sender: the service's main frame mostly, sometimes a frame or host it refuses.
  lw::MessageOrigin origin;
  origin.mainFrame = (data[0] & 1) == 0;
  origin.protocol = (data[0] & 2) == 0 ? "https" : "http";
  if ((data[0] & 4) == 0) origin.host = lw::serviceAddress().host;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  int replies = 0;
  lw::spawn(deliver(hub, table, origin, std::move(body), replies));
  loop.runUntilIdle();
  if (replies != 1) std::abort();
  return 0;
}
