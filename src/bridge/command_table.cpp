/*
 * Looks up a page's command by name and runs its handler as a coroutine, and gives handlers typed
 * readers for their JSON arguments. The readers share one lookup and answer "absent" instead of
 * throwing, so each handler picks its own default. The process has a single table, filled by
 * registerAllCommands before commands run; no lock guards the map.
 */
#include "bridge/command_table.h"

#include <cmath>
#include <limits>

#include "support/bridge_error.h"

namespace lw {

void CommandTable::add(const std::string& name, CommandHandler handler) {
  // Adding a name a second time replaces its earlier handler without a word.
  handlers_[name] = std::move(handler);
}

Task<CommandResult> CommandTable::run(std::string name, Json args, MacHub& hub) const {
  const auto it = handlers_.find(name);
  if (it == handlers_.end()) throw BridgeError("Unknown command " + name);
  // The handler's own copy lives in this frame, so a coroutine lambda keeps its captures while it runs.
  const CommandHandler handler = it->second;
  co_return co_await handler(std::move(args), hub);
}

namespace {

const Json* find(const Json& args, const std::string& key) {
  // Null or an array has no keys, so the readers report absent. The returned pointer points into
  // `args` and lasts no longer than it.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Truncates toward zero; values beyond the 64-bit range stick to its ends, NaN counts as absent.
std::optional<std::int64_t> truncateToInt64(double value) {
  if (std::isnan(value)) return std::nullopt;
  // 2^63 is exact as a double while the largest int64 is not, hence the >= below: 1e19 gives the
  // maximum, -2.9 gives -2.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> intArg(const Json& args, const std::string& key) {
  const Json* value = find(args, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  // Must come before is_number_integer, which is also true for unsigned values; a number above the
  // signed range would then turn negative instead of stopping at the maximum.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n > kMax ? kMax : n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return truncateToInt64(value->get<double>());
  return std::nullopt;
}

std::optional<double> doubleArg(const Json& args, const std::string& key) {
  const Json* value = find(args, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::optional<std::string> stringArg(const Json& args, const std::string& key) {
  const Json* value = find(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> boolArg(const Json& args, const std::string& key) {
  const Json* value = find(args, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double n = value->get<double>();
    // Just 0 and 1 pass as booleans; 2 or 0.5 counts as absent, so the caller's default applies.
    if (n == 0.0) return false;
    if (n == 1.0) return true;
  }
  return std::nullopt;
}

void registerAllCommands(CommandTable& table) {
  registerHubCommands(table);
  registerFileCommands(table);
  registerImporterCommands(table);
  registerPanelCommands(table);
  registerKeptCommands(table);
}

CommandTable& commandTable() {
  static CommandTable table;
  return table;
}

}  // namespace lw
