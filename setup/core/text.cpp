/*
 * Converts between UTF-8 and wide text and offers trimming and lower-casing on top. Decoding
 * checks each sequence against the rule its lead byte selects and puts U+FFFD in place of what
 * does not fit, so broken input never stops a caller. Encoding replaces invalid values in the same
 * way, which is why a round trip through both, as in valid_utf8, always gives well-formed text.
 */
#include "setup/core/text.h"

#include "common/string_util.h"

#include <cwctype>

namespace setup {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;
// All of these are ASCII, so trimming UTF-8 byte by byte cannot cut into a multi-byte character.
// The wide set must hold the same characters.
constexpr std::string_view kTrimSet = "\t\n\r \"";
constexpr std::wstring_view kWideTrimSet = L"\t\n\r \"";

// The first byte decides the allowed range of the second; later bytes are 80..BF.
struct LeadRule {
    int length;
    unsigned char second_low;
    unsigned char second_high;
};

// The narrowed second bytes keep out overlong forms (after E0 and F0), surrogates (after ED) and
// values above U+10FFFF (after F4). ED must be tested before the range E1 to EF that contains it.
// Length 0 marks a byte that cannot start a sequence.
LeadRule lead_rule(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// For a view the result still points into the caller's text; the trim_text functions copy it. Text
// made up only of trimmed characters gives an empty result.
template <typename Text, typename Set>
Text trim_with(Text text, Set set) {
    const size_t first = text.find_first_not_of(set);
    if (first == Text::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

} // namespace

std::wstring utf8_to_wide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        const LeadRule rule = lead_rule(b);
        if (rule.length == 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
        // AC starts as 2, grows to 0x82 and ends as 0x20AC.
        char32_t code = b & (0xFF >> (rule.length + 1));
        size_t used = 1;
        bool complete = true;
        for (int k = 1; k < rule.length; ++k) {
            if (i + used >= bytes.size()) {
                complete = false;
                break;
            }
            const unsigned char c = static_cast<unsigned char>(bytes[i + used]);
            const unsigned char low = k == 1 ? rule.second_low : 0x80;
            const unsigned char high = k == 1 ? rule.second_high : 0xBF;
            if (c < low || c > high) {
                complete = false;
                break;
            }
            code = (code << 6) | (c & 0x3F);
            ++used;
        }
        out.push_back(complete ? static_cast<wchar_t>(code) : kReplacement);
        // Only accepted bytes are skipped, so the byte that broke a sequence is read again as a
        // start: E2 82 41 gives U+FFFD and then "A".
        i += used;
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        char32_t c = static_cast<char32_t>(w);
        // Must come before AppendUtf8, as surrogates and values above 0x10FFFF have no valid UTF-8
        // form.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = kReplacement;
        }
        Common::AppendUtf8(out, c);
    }
    return out;
}

std::string valid_utf8(std::string_view bytes) {
    return wide_to_utf8(utf8_to_wide(bytes));
}

std::string trim_text(std::string_view text) {
    return std::string{trim_with(text, kTrimSet)};
}

std::wstring trim_text(std::wstring_view text) {
    return std::wstring{trim_with(text, kWideTrimSet)};
}

std::wstring lower_text(std::wstring_view text) {
    std::wstring out{text};
    for (wchar_t& c : out) {
        // towlower follows the current C locale, so which letters beyond ASCII change depends on
        // it.
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return out;
}

} // namespace setup
