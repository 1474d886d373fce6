#pragma once
// Small rules for absolute paths as text (bytes, never required to be UTF-8).
#include <string>

namespace lw {

// "/a/b/" → "/a/b"; "/" stays "/".
std::string withoutTrailingSlashes(std::string path);
// The last path component ("NO NAME" for "/home/u/NO NAME"); trailing slashes are ignored.
std::string lastPathComponent(const std::string& path);

}  // namespace lw
