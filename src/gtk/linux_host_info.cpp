/*
 * Finds the computer's display name in an environment-style file, or failing that asks the system
 * for its host name. deviceName reads the whole file on each call and passes the text to
 * envFileValue, which scans it line by line and has unquote decode a matching value. Nothing is
 * cached, so an edited file counts from the next call.
 */
#include "linux_host_info.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace lw::gtk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Undoes shell-style quoting: '…' literally, "…" with \ escaping " \ ` $ and newline, bare text with
// \ escaping any character.
std::string unquote(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {
      const auto end = raw.find('\'', i + 1);
      // Without a closing quote the rest of the text is taken; i then ends up one past the end,
      // which stops the loop.
      const auto stop = end == std::string_view::npos ? raw.size() : end;
      out.append(raw.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '"') {
      ++i;
      while (i < raw.size() && raw[i] != '"') {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          const char next = raw[i + 1];
          if (next == '"' || next == '\\' || next == '`' || next == '$') {
            out += next;
            i += 2;
            continue;
          }
          if (next == '\n') {
            i += 2;
            continue;
          }
        }
        out += raw[i++];
      }
      ++i;  // the closing quote
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[i + 1];
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> envFileValue(const std::string& text, const std::string& key) {
  std::optional<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view view(line);
    while (!view.empty() && isBlank(view.front())) view.remove_prefix(1);
    while (!view.empty() && (isBlank(view.back()) || view.back() == '\r')) view.remove_suffix(1);
    if (view.empty() || view.front() == '#' || view.front() == ';') continue;
    const auto equals = view.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = view.substr(0, equals);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = view.substr(equals + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    found = unquote(value);  // the last assignment wins, as in a shell
  }
  return found;
}

LinuxHostInfo::LinuxHostInfo() : LinuxHostInfo("/etc/machine-info") {}

LinuxHostInfo::LinuxHostInfo(std::string machineInfoPath) : machineInfoPath_(std::move(machineInfoPath)) {}

std::optional<std::string> LinuxHostInfo::deviceName() const {
  std::ifstream in(machineInfoPath_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // An empty value counts as none, so the host name is tried next.
    if (auto pretty = envFileValue(text.str(), "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
  }
  // The buffer is zeroed and its last byte held back, so the name ends in a NUL even if
  // gethostname fills all it is given.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
  return std::nullopt;
}

}  // namespace lw::gtk
