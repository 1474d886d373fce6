#pragma once
// The app's one log, for what a user can send with a bug report.
//
//   log::info("upload of ", vid, ": finished");
//   try { ... } catch (...) { log::caught(log::Level::info, "reading the settings"); }
//
// The desktop layer routes the lines to the system's log at start-up (setSink). Without a route, as in
// the unit tests and tools, they go to stderr with the desktop's filter: warnings and info always, debug
// lines only when G_MESSAGES_DEBUG names "Lapwarden" (or is "all").
//
// Levels: debug for routine steps, info for outcomes and failures that are part of life (a card pulled,
// the network gone), warning for real failures (a state file that cannot be saved).
// Never log a secret: no upload token, no login token, no file content, no URL or path holding a token.
#include <string>
#include <string_view>
#include <type_traits>

namespace lw::log {

enum class Level { debug, info, warning };

// Where lines go. May be called from any thread at once.
using Sink = void (*)(Level level, const std::string& line);

// Installs `sink` (nullptr: back to stderr) and returns the one it replaced. Install it before any
// background work starts.
Sink setSink(Sink sink);

// Writes one line. Bytes that are not UTF-8 and control characters (a name's newline) appear as \xNN, so
// one call is always one line.
void write(Level level, std::string_view text) noexcept;

// Inside a catch block, where the exception is swallowed: "<doing> failed: <what the exception says>".
// JSON parse errors give their position only: their text quotes what was read.
void caught(Level level, std::string_view doing) noexcept;

// The text of an errno value ("No space left on device").
std::string errorText(int code);

namespace detail {
inline void append(std::string& out, std::string_view text) { out += text; }
// Without it, a string literal would convert to bool before it converts to a string_view.
inline void append(std::string& out, const char* text) { out += text ? text : "(null)"; }
inline void append(std::string& out, char c) { out += c; }
inline void append(std::string& out, bool b) { out += b ? "true" : "false"; }
template <typename T>
requires std::is_integral_v<T>
void append(std::string& out, T n) { out += std::to_string(n); }
void append(std::string& out, double d);

// Never throws: it is called from catch blocks that must not let anything escape.
template <typename... Parts>
void line(Level level, const Parts&... parts) noexcept {
  try {
    std::string text;
    (append(text, parts), ...);
    write(level, text);
  } catch (...) {
  }
}
}  // namespace detail

template <typename... Parts>
void debug(const Parts&... parts) {
  detail::line(Level::debug, parts...);
}
template <typename... Parts>
void info(const Parts&... parts) {
  detail::line(Level::info, parts...);
}
template <typename... Parts>
void warning(const Parts&... parts) {
  detail::line(Level::warning, parts...);
}

}  // namespace lw::log
