/*
 * Test helpers that read, write and inspect files, where a failed read shows as an empty string or
 * 0 and a failed write throws.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lw::testing {

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing first flushes the buffer, so an error that only shows on the last write is caught by
  // the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

unsigned modeOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps setuid, setgid and sticky: 0100600 gives 0600.
  return st.st_mode & 07777;
}

std::string sha256sum(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char hex[65] = {};
  // The digest comes first in the output, so the file name after it is left unread.
  const std::size_t got = std::fread(hex, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(hex, got);
}

}  // namespace lw::testing
