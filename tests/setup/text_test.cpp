/*
 * Checks the conversion between UTF-8 and wide text and the trimming of both kinds of string. Bad
 * input isn't refused: what cannot be decoded or encoded turns into U+FFFD, which is EF BF BD in
 * UTF-8.
 */
#include <gtest/gtest.h>

#include "setup/core/text.h"

namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

// A sequence cut short counts as one part, so E2 82 gives a single replacement. In ED A0 80 the A0
// may not follow ED, so the three bytes are replaced one by one.
TEST(SetupText, DecodingReplacesEveryIllFormedPartWithOneReplacementCharacter) {
    const DecodeCase cases[] = {
        {"ascii", "abc", L"abc"},
        {"two three four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u00E9\u20AC\U0001F600"},
        {"lone continuation byte", "a\x80z", L"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"surrogate half", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"truncated three-byte form at the end", "x\xE2\x82", L"x\uFFFD"},
        {"truncated form before ascii", "\xE2\x82z", L"\uFFFDz"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xFF", L"\uFFFD"},
        {"embedded zero is kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(setup::utf8_to_wide(c.bytes), c.wide) << c.name;
        // Well-formed output always survives the way back.
        EXPECT_EQ(setup::utf8_to_wide(setup::wide_to_utf8(c.wide)), c.wide) << c.name;
    }
    EXPECT_EQ(setup::valid_utf8("ok\xFF"), "ok\xEF\xBF\xBD");
    // A lone surrogate has no UTF-8 form, so encoding replaces it too.
    EXPECT_EQ(setup::wide_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(SetupText, TrimmingRemovesBlanksLineEndsTabsAndQuotesAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  value  ", "value"},
        {"\"quoted\"\r", "quoted"},
        {"\t\"a \"inner\" b\"\n", "a \"inner\" b"},
        {" \" \t\r\n", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(setup::trim_text(in), out) << in;
        // The same table runs through the wide overload, by way of UTF-8 and back.
        EXPECT_EQ(setup::wide_to_utf8(setup::trim_text(setup::utf8_to_wide(in))), out) << in;
    }
}

} // namespace
