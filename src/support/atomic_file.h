#pragma once
#include <string>
#include <string_view>

namespace lw {

// Writes a temporary file in the same folder, fsyncs it, renames it over `path`, fsyncs the folder.
// Throws std::system_error on failure; the old file is then untouched.
void writeFileAtomically(const std::string& path, std::string_view contents, unsigned mode = 0644);

// Creates `path` and any missing parents; false on failure.
bool makeFolders(const std::string& path);

}  // namespace lw
