/*
 * Turns text and caught exceptions into log lines and passes them to the installed sink, or to
 * stderr when there is none. caught() words the current exception through reasonOf() and hands the
 * text to write(), which escapes it with printable() before any output. Both swallow whatever is
 * thrown inside them, so a catch block can call them freely.
 */
#include "support/log.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

namespace lw::log {

namespace {

bool debugWanted() {
  const char* domains = std::getenv("G_MESSAGES_DEBUG");
  if (!domains) return false;
  const std::string_view text(domains);
  // A substring match, so the name counts anywhere in a list of domains.
  return text == "all" || text.find("Lapwarden") != std::string_view::npos;
}

void toStderr(Level level, const std::string& line) {
  if (level == Level::debug && !debugWanted()) return;
  const char* name = level == Level::debug ? "debug" : level == Level::info ? "info" : "warning";
  std::fprintf(stderr, "lapwarden: %s: %s\n", name, line.c_str());
}

std::atomic<Sink> sink{nullptr};

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so they are left out here and the overlong
  // test below needs only lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below 0x800, so it is refused as overlong; F4 90 80 80 gives
  // 0x110000, past the last code point.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

// Valid UTF-8 without control characters; anything else as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = sequenceLength(text);
    if (length == 0 || lead < 0x20 || lead == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[lead >> 4];
      out += kHex[lead & 0x0F];
      // Only one byte is dropped, so decoding picks up again at the very next one: a newline
      // between a and b gives a\x0Ab.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string typeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "an exception of no known type";
  int status = 0;
  // The demangled name is allocated with malloc, hence free as the deleter. When demangling fails,
  // the mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return std::string("an exception of type ") + (status == 0 && name ? name.get() : type->name());
}

std::string reasonOf(const std::exception_ptr& error) {
  try {
    // Rethrown to sort it by type. The handlers run from the most derived type to the base, since
    // the first match wins.
    std::rethrow_exception(error);
  } catch (const nlohmann::json::parse_error& e) {
    return "JSON parse error " + std::to_string(e.id) + " at byte " + std::to_string(e.byte);
  } catch (const nlohmann::json::exception& e) {
    // 316 quotes the byte it met.
    return e.id == 316 ? std::string("JSON text that is not UTF-8") : std::string(e.what());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return typeName();
  }
}

}  // namespace

Sink setSink(Sink next) { return sink.exchange(next); }

void write(Level level, std::string_view text) noexcept {
  try {
    const std::string line = printable(text);
    // Loaded once, so the pointer tested is the one called even if setSink runs in between.
    if (const Sink to = sink.load()) {
      to(level, line);
    } else {
      toStderr(level, line);
    }
  } catch (...) {
    // Out of memory: the line is lost, and nothing a caller does in a catch block may throw from here.
  }
}

void caught(Level level, std::string_view doing) noexcept {
  try {
    // Null when no exception is being handled; the line then ends in "no exception".
    const std::exception_ptr error = std::current_exception();
    std::string text(doing);
    text += " failed: ";
    text += error ? reasonOf(error) : std::string("no exception");
    write(level, text);
  } catch (...) {
    // Out of memory while writing the line: the log itself has nowhere to say so.
  }
}

std::string errorText(int code) { return std::generic_category().message(code); }

namespace detail {
void append(std::string& out, double d) {
  char text[32];
  // Six significant digits: 1234567.0 is written as 1.23457e+06.
  std::snprintf(text, sizeof text, "%g", d);
  out += text;
}
}  // namespace detail

}  // namespace lw::log
