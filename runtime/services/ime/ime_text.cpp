/*
 * Converts text both ways between UTF-16 units and UTF-8 bytes, one character at a time and
 * without allocating. Each direction works out a full code point first and then writes it in the
 * other encoding, so surrogate pairs and four-byte sequences meet at values above 0xFFFF. Neither
 * direction reports malformed input; it is turned into some output, and a full buffer ends the
 * text early between characters.
 */
#include "runtime/services/ime/ime_text.h"

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_lead_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_trail_surrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

void utf16_to_utf8(const char16_t* units, size_t count, char* output, size_t output_size) {
    if (output_size == 0) {
        return;
    }
    size_t position = 0;
    // The room test is made before the length of the character is known, so it assumes the longest
    // form. With `output_size` 5 one character is written, even a one-byte one, since at position
    // 1 the test 5 < 5 fails.
    for (size_t i = 0; units != nullptr && i < count && position + 4 < output_size; ++i) {
        const char16_t unit = units[i];
        if (unit == 0) {
            break;
        }
        char32_t value = unit;
        if (is_lead_surrogate(unit) && i + 1 < count && is_trail_surrogate(units[i + 1])) {
            // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            value = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                    (static_cast<char32_t>(units[i + 1]) - 0xDC00);
            ++i;
        }
        if (value < 0x80) {
            output[position++] = static_cast<char>(value);
        } else if (value < 0x800) {
            output[position++] = static_cast<char>(0xC0 | (value >> 6));
            output[position++] = static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            output[position++] = static_cast<char>(0xE0 | (value >> 12));
            output[position++] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            output[position++] = static_cast<char>(0x80 | (value & 0x3F));
        } else {
            output[position++] = static_cast<char>(0xF0 | (value >> 18));
            output[position++] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            output[position++] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            output[position++] = static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    output[position] = '\0';
}

size_t utf8_to_utf16(const char* text, char16_t* output, size_t max_units) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    size_t i = 0;
    while (written < max_units && bytes[i] != 0) {
        const unsigned char lead = bytes[i++];
        char32_t value = lead;
        int continuations = 0;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                value = lead & 0x1F;
                continuations = 1;
            } else if ((lead & 0xF0) == 0xE0) {
                value = lead & 0x0F;
                continuations = 2;
            } else {
                value = lead & 0x07;
                continuations = 3;
            }
        }
        // Stops at the first byte that is not a continuation, the ending zero included, so a cut
        // sequence never carries the read past the terminator.
        for (; continuations > 0 && (bytes[i] & 0xC0) == 0x80; --continuations) {
            value = (value << 6) | (bytes[i++] & 0x3F);
        }
        if (value > 0x10FFFF) {
            // Four bytes can spell more than Unicode holds; a surrogate pair cannot.
            value = kReplacementCharacter;
        }
        if (value > 0xFFFF) {
            if (written + 2 > max_units) {
                break;
            }
            // 0x1F600 leaves 0xF600 after the subtraction, which splits into 0xD83D and 0xDE00.
            output[written++] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            output[written++] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            output[written++] = static_cast<char16_t>(value);
        }
    }
    // May write at index `max_units`, the extra unit the caller provides.
    output[written] = 0;
    return written;
}
