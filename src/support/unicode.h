#pragma once
// User-perceived characters (grapheme clusters) through ICU.
#include <cstddef>
#include <string>
#include <string_view>

namespace lw {

std::size_t graphemeCount(std::string_view utf8);
// The first `count` user-perceived characters, never cut inside one.
std::string graphemePrefix(std::string_view utf8, std::size_t count);
// Whether the cluster's base character is a letter or a number (any L or N category).
bool startsWithLetterOrNumber(std::string_view cluster);
// The text in composed form (NFC): "e" + U+0301 becomes "é". Text that is not valid UTF-8 is returned as
// it is.
std::string composedForm(std::string_view utf8);
// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace lw
