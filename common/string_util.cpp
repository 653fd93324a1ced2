/*
 * Converts between UTF-8 and UTF-16 one code point at a time, lower-cases ASCII and splits text.
 * Utf8ToWide draws code points from DecodeUtf8, which moves the position only on success;
 * WideToUtf8 joins surrogate pairs and passes each code point to AppendUtf8. The first bad
 * sequence discards everything converted before it.
 */
#include "common/string_util.h"

#include <cstdint>

namespace Common {

namespace {

constexpr bool IsContinuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one scalar value at text[pos]; false on any ill-formed sequence.
// The second byte's range excludes overlong forms, UTF-16 surrogates (ED A0..BF)
// and values above U+10FFFF.
bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& out) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // Needs pos < text.size(): the lead byte is read without a check.
    const uint8_t lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        pos += 1;
        return true;
    }
    size_t length;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so none of
    // them is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            // E0 80 to E0 9F would encode values below 0x800, which fit in two bytes.
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            // F0 80 to F0 8F would encode values below 0x10000, which fit in three bytes.
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return false;
    }
    if (text.size() - pos < length) {
        return false;
    }
    const uint8_t second = byte(pos + 1);
    if (second < low || second > high) {
        return false;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // starts as 2, becomes 0x82, then 0x20AC.
    char32_t value = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(pos + i);
        if (!IsContinuation(next)) {
            return false;
        }
        value = (value << 6) | (next & 0x3F);
    }
    out = value;
    pos += length;
    return true;
}

} // namespace

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string result;
    // Enough for any input: one to three bytes give one unit, and four bytes give two.
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t value;
        if (!DecodeUtf8(text, pos, value)) {
            return {};
        }
        if (value >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200
            // give DE00.
            value -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(value));
        }
    }
    return result;
}

void AppendUtf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

std::string WideToUtf8(std::u16string_view text) {
    std::string result;
    // Three bytes per unit is the worst case, since a surrogate pair spends two units on four
    // bytes.
    result.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t value = text[i];
        if (value >= 0xD800 && value <= 0xDBFF) {
            // The bounds test comes first, so a high surrogate at the very end never reads past
            // the text.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return {};
            }
            value = 0x10000 + ((value - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Steps over the low half, which the next turn would otherwise reject as unpaired.
            ++i;
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
            return {};
        }
        AppendUtf8(result, value);
    }
    return result;
}

std::string ToLowerCopy(std::string_view text) {
    std::string result{text};
    ToLowerInPlace(result);
    return result;
}

void ToLowerInPlace(std::string& text) {
    for (char& c : text) {
        // A plain range test does not depend on the C locale, and bytes of multi-byte UTF-8
        // sequences lie outside it.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::vector<std::string> SplitByChar(std::string_view text, char delimiter) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    // Splitting "a,,b," at commas gives "a", "" and "b"; the last comma puts pos at the end and
    // stops the loop.
    while (pos < text.size()) {
        const size_t found = text.find(delimiter, pos);
        if (found == std::string_view::npos) {
            pieces.emplace_back(text.substr(pos));
            break;
        }
        pieces.emplace_back(text.substr(pos, found - pos));
        pos = found + 1;
    }
    return pieces;
}

} // namespace Common
