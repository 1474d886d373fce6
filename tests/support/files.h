#pragma once
// Reading and writing whole files in tests: bytes in, bytes out, no text conversion.
#include <filesystem>
#include <string>

namespace lw::testing {

// The file's bytes; empty when it cannot be read.
std::string readText(const std::filesystem::path& file);

// Writes `bytes` as the whole file (replacing what was there), making its folder first. Throws when it
// cannot, so a test never goes on from a file that was not written.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The file's permission bits (stat, so a link is followed); 0 when it cannot be read.
unsigned modeOf(const std::filesystem::path& file);

// The file's SHA-256 as sha256sum prints it (64 lowercase hex digits), worked out by that tool so the
// app's own digest code is not what checks it; empty when it cannot be run.
std::string sha256sum(const std::filesystem::path& file);

}  // namespace lw::testing
