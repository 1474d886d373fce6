#pragma once
// What crosses the bridge: a message with the engine's facts about its sender, and one reply.
#include <optional>
#include <string>
#include <variant>

#include "platform/page_bytes.h"
#include "support/json.h"

namespace lw {

// Facts about the sending frame, read by the engine at call time (never from page script).
struct MessageOrigin {
  bool mainFrame = false;
  std::optional<std::string> host;  // absent when the frame's URI has none
  std::string protocol;             // URI scheme, lower case, e.g. "https"
  std::optional<int> port;          // absent when the frame's URI writes none
};

// A command's outcome: no value, a JSON value (as a tree, or already written as the page's JSON text, for
// a value too big to build as a tree first), or bytes (which the page receives as an ArrayBuffer).
struct NoValue {};
struct PageJsonText {
  std::string text;  // pageJson's form
};
using CommandResult = std::variant<NoValue, Json, PageBytes, PageJsonText>;

// Exactly one per message: a result, or an error message.
struct Reply {
  CommandResult result;
  std::optional<std::string> error;
};

}  // namespace lw
