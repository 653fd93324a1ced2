/*
 * Picks dialog strings by language and turns raw save text into UTF-8 that can be shown. The
 * language is worked out from the environment on each lookup, so nothing is cached. Cleaning walks
 * the input once, copies whole sequences that pass validation and converts single bytes that do
 * not.
 */
#include "runtime/services/dialogs/dialog_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct TextPair {
    const char* english;
    const char* portuguese;
};

// The enum expands the same macro list, so row order and enum values match and the value can index
// this table directly.
constexpr TextPair kTexts[] = {
#define DUSKREND_DIALOG_TEXT_ROW(name, english, portuguese) {english, portuguese},
    DUSKREND_DIALOG_TEXTS(DUSKREND_DIALOG_TEXT_ROW)
#undef DUSKREND_DIALOG_TEXT_ROW
};

// The length of a valid UTF-8 sequence starting at input[i], or 0.
size_t valid_sequence(const uint8_t* input, size_t i, size_t length) {
    const uint8_t lead = input[i];
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, and leads above 0xF4 would pass
    // U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4) {
        return 0;
    }
    const size_t count = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length - i < count) {
        return 0;
    }
    uint32_t code = lead & (count == 2 ? 0x1F : count == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < count; ++k) {
        const uint8_t next = input[i + k];
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (next & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 a three-byte sequence must
    // reach. Surrogates are refused too.
    const uint32_t least = count == 2 ? 0x80 : count == 3 ? 0x800 : 0x10000;
    if (code < least || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return count;
}

} // namespace

bool dialog_language_is_portuguese() {
    const char* ui = std::getenv("DUSKREND_UI_LANGUAGE");
    if (ui != nullptr && ui[0] != '\0') {
        return ui[0] == 'p' && ui[1] == 't';
    }
    const char* language = std::getenv("DUSKREND_LANGUAGE");
    if (language != nullptr) {
        const long value = std::strtol(language, nullptr, 10);
        return value == 7 || value == 17;
    }
    return false;
}

const char* dialog_text(DialogText text) {
    const TextPair& pair = kTexts[static_cast<size_t>(text)];
    return dialog_language_is_portuguese() ? pair.portuguese : pair.english;
}

void sanitize_utf8_text(char* output, size_t output_size, const char* input, size_t input_length) {
    if (output_size == 0) {
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(input);
    size_t in = 0;
    size_t out = 0;
    // Leaves room for four bytes and the terminator: with 257 bytes, the last step starts at 252
    // at most and ends by 256.
    while (in < input_length && bytes[in] != 0 && out + 4 < output_size) {
        const size_t sequence = valid_sequence(bytes, in, input_length);
        // A zero inside the sequence ends the text: it is not a continuation byte, so
        // valid_sequence has refused it already.
        if (sequence != 0) {
            std::memcpy(output + out, bytes + in, sequence);
            out += sequence;
            in += sequence;
            continue;
        }
        const uint8_t b = bytes[in++];
        if ((b >= 0x20 && b <= 0x7E) || b == 0x0A) {
            output[out++] = static_cast<char>(b);
        } else if (b < 0xA0) {
            output[out++] = '?';
        } else {
            // Latin-1 to two bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            output[out++] = static_cast<char>(0xC0 | b >> 6);
            output[out++] = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    output[out] = '\0';
}
