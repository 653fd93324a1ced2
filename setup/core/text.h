#pragma once
// Text of the setup program: UTF-8 in std::string for paths, messages and file
// contents; wide text (one wchar_t per code point) where characters are compared.
#include <string>
#include <string_view>

namespace setup {

// Every ill-formed sequence becomes U+FFFD (one per maximal invalid part); nothing fails.
std::wstring utf8_to_wide(std::string_view bytes);
// UTF-8 without byte-order mark; a value that is no Unicode scalar becomes U+FFFD.
std::string wide_to_utf8(std::wstring_view text);
// The bytes as well-formed UTF-8: what decoding and encoding again gives.
std::string valid_utf8(std::string_view bytes);

// Without tab, line feed, carriage return, blank and double quote at both ends.
std::string trim_text(std::string_view text);
std::wstring trim_text(std::wstring_view text);

// Lower-cased character by character (towlower).
std::wstring lower_text(std::wstring_view text);

} // namespace setup
