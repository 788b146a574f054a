// The little of Unicode that matching names needs: UTF-8 decoding, whether a
// code point is a letter or a decimal digit, and its lower-case form, for the
// scripts that game names are written in (Latin, Greek, Cyrillic, Armenian,
// Hebrew, Arabic, Indic, Thai, Georgian, the CJK scripts, Hangul and the
// full-width forms).
#pragma once

#include <string>
#include <string_view>

namespace velmo::library {

// Lower-cased UTF-8; bytes that are not valid UTF-8 are kept as they are.
std::string lowerUTF8(std::string_view s);

bool isLetter(char32_t c);
bool isDigit(char32_t c);
char32_t toLower(char32_t c);

}  // namespace velmo::library
