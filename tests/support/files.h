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

}  // namespace lw::testing
