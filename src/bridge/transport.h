#pragma once
// The bridge's origin rule and the one-reply-per-message handling.
#include <string>

#include "platform/bridge_message.h"
#include "support/task.h"

namespace lw {

class MacHub;
class CommandTable;

// Checks the sender and the body, runs the command, and turns every outcome into one reply.
Task<Reply> handleMessage(MacHub& hub, const CommandTable& table, MessageOrigin origin, std::string body);

}  // namespace lw
