// The little of Unicode that matching names needs: UTF-8 decoding, whether a
// code point is a letter or a decimal digit, and its lower- and upper-case
// forms, for the scripts that game names are written in (Latin, Greek, Cyrillic, Armenian,
// Hebrew, Arabic, Indic, Thai, Georgian, the CJK scripts, Hangul and the
// full-width forms); and the splitting and hashing of names that labels and
// colours are picked by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::library {

// Lower-cased UTF-8; bytes that are not valid UTF-8 are kept as they are.
std::string lowerUTF8(std::string_view s);

// Upper-cased UTF-8 likewise (one code point for one, so "ß" stays).
std::string upperUTF8(std::string_view s);
// Whether two names are equal without regard to case (both lower-cased).
bool equalFold(std::string_view a, std::string_view b);

// The UTF-8 characters of s, each as its own text, split by their lead bytes
// (a sequence cut short at the end is its own last text).
std::vector<std::string> utf8Chars(std::string_view s);
// The 32-bit FNV-1a hash of the bytes of s: a stable pick from a name.
std::uint32_t fnv1a(std::string_view s);

bool isLetter(char32_t c);
bool isDigit(char32_t c);
char32_t toLower(char32_t c);
// The upper-case form of the letters that toLower lower-cases.
char32_t toUpper(char32_t c);

}  // namespace velmo::library
