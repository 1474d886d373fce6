#pragma once
// The names both ends of the page-to-app channel agree on: the web-process extension and the UI process.
// Plain constants only, so the adapter and the extension can share them without sharing code.

namespace lw::channel {

// The native function the extension defines on every frame's global object; the page shim calls it.
inline constexpr const char* kPostFunction = "__lwPost";

// Web process to UI process: parameters "(sbs)" = body text, sent from the main frame, frame URI.
inline constexpr const char* kPostMessage = "lw-post";

// UI process to web process, one reply per post; the reply's name says what it carries.
inline constexpr const char* kReplyValue = "value";  // "s": JSON text of the value
inline constexpr const char* kReplyNone = "none";    // no parameters: the call resolves with undefined
inline constexpr const char* kReplyError = "error";  // "s": the exact error message
// "(htt)": index into the fd list of a descriptor to read from (the file itself, or a sealed memfd), the
// offset of the bytes in it, their count.
inline constexpr const char* kReplyBytes = "bytes";

// Initialisation data handed to the extension: a{sv}; "console" (b) forwards console messages to stderr.
inline constexpr const char* kInitConsole = "console";

}  // namespace lw::channel
