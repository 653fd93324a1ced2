#pragma once
// Text helpers: strict UTF-8 <-> UTF-16 conversion, ASCII lower-casing, splitting.
#include <string>
#include <string_view>
#include <vector>

namespace Common {

// Both conversions are strict: invalid, overlong or truncated sequences and
// unpaired surrogates make the whole result empty, as does empty input.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t value);

// Only A to Z change; every other byte (UTF-8 included) is kept.
std::string ToLowerCopy(std::string_view text);
void ToLowerInPlace(std::string& text);

// Pieces between delimiters in order; a trailing delimiter adds no empty last
// piece and an empty text gives no pieces.
std::vector<std::string> SplitByChar(std::string_view text, char delimiter);

} // namespace Common
