#pragma once
#include <string>
#include <string_view>

namespace lw {

// Writes a temporary file in the same folder, fsyncs it, renames it over `path`, fsyncs the folder.
// Throws std::system_error on failure; the old file is then untouched.
void writeFileAtomically(const std::string& path, std::string_view contents, unsigned mode = 0644);

// Creates `path` and any missing parents; false on failure.
bool makeFolders(const std::string& path);
// The same, every folder it creates readable by the user alone (0700); `path` itself is made 0700
// when it was wider (a folder made before files in it held secrets). False on failure.
bool makePrivateFolders(const std::string& path);

// Removes the temporary files writeFileAtomically left beside `path` when the process ended mid-write.
void removeLeftTemporaries(const std::string& path);

}  // namespace lw
