#pragma once
// Command names mapped to handlers, and the argument readers every handler uses.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/bridge_message.h"
#include "support/budget.h"
#include "support/task.h"

namespace lw {

class MacHub;

// Arguments arrive by value: a handler is a coroutine and must own what it reads.
using CommandHandler = std::function<Task<CommandResult>(Json args, MacHub& hub)>;

class CommandTable {
 public:
  void add(const std::string& name, CommandHandler handler);
  // Throws BridgeError "Unknown command " + name for a name not in the table.
  Task<CommandResult> run(std::string name, Json args, MacHub& hub) const;
  bool has(const std::string& name) const { return handlers_.count(name) != 0; }

 private:
  std::map<std::string, CommandHandler> handlers_;
};

// A key that is missing or holds another type counts as absent.
std::optional<std::int64_t> intArg(const Json& args, const std::string& key);
std::optional<double> doubleArg(const Json& args, const std::string& key);
std::optional<std::string> stringArg(const Json& args, const std::string& key);
std::optional<bool> boolArg(const Json& args, const std::string& key);

// Each subsystem registers its commands in its own function; registerAllCommands calls them all.
void registerHubCommands(CommandTable& table);
void registerFileCommands(CommandTable& table);
// Four full-size read_chunk replies.
inline constexpr std::int64_t kPageReadBytesInFlight = 128 << 20;
// Bytes of read_chunk calls in flight (read, or waiting for their reply to go out); the rest wait. One
// for the process, as the command table is; used on the main loop.
Budget& pageReadBytes();
void registerImporterCommands(CommandTable& table);
void registerPanelCommands(CommandTable& table);
void registerKeptCommands(CommandTable& table);
void registerAllCommands(CommandTable& table);

// The process's table, filled once at start-up before the first web host exists.
CommandTable& commandTable();

}  // namespace lw
