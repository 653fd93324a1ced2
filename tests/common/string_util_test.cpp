/*
 * Checks the conversions between UTF-8 and UTF-16, ASCII lower-casing and splitting at a
 * character. One table serves both directions: each row is decoded, and the rows with wide text
 * are encoded back to the same bytes. A failed conversion gives an empty string, so a caller
 * cannot tell rejected text from empty input by the result alone.
 */
#include <gtest/gtest.h>

#include "common/string_util.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string wide; // empty: the UTF-8 text is rejected
};

// Overlong forms are refused even where the value is harmless: C0 AF would decode to 2F, a slash
// that fits in one byte. The four-byte F0 9F 98 80 is U+1F600 and becomes the two units D83D DE00.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", u""},
    {"ascii", "duskrend:Copy0", u"duskrend:Copy0"},
    {"embedded nul", std::string{"a\0b", 3}, std::u16string{u"a\0b", 3}},
    {"two-byte", "\xC3\x84pfel \xC3\xB1", u"\u00C4pfel \u00F1"},
    {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"first after surrogates", "\xEE\x80\x80", u"\uE000"},
    {"BMP maximum", "\xEF\xBF\xBF", u"\uFFFF"},
    {"four-byte pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"maximum scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    // Rejected: each makes the whole result empty, text before it included.
    {"stray continuation", "ab\x80", u""},
    {"overlong slash", "\xC0\xAF", u""},
    {"overlong two-byte lead", "\xC1\xBF", u""},
    {"overlong three-byte", "\xE0\x80\xAF", u""},
    {"overlong four-byte", "\xF0\x80\x80\xAF", u""},
    {"encoded high surrogate", "\xED\xA0\x80", u""},
    {"encoded low surrogate", "\xED\xBF\xBF", u""},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u""},
    {"lead F5", "\xF5\x80\x80\x80", u""},
    {"lead FF", "\xFF", u""},
    {"truncated two-byte", "x\xC3", u""},
    {"truncated four-byte", "\xF0\x9F\x98", u""},
    {"lead followed by ascii", "\xE6\x97" "A", u""},
};

TEST(StringUtil, Utf8ToWide) {
    for (const Utf8Case& c : kUtf8Cases) {
        EXPECT_EQ(Common::Utf8ToWide(c.utf8), c.wide) << c.name;
    }
}

TEST(StringUtil, WideToUtf8RoundTripsValidText) {
    for (const Utf8Case& c : kUtf8Cases) {
        // Rejected rows have no wide text to encode, and the empty row is skipped with them.
        if (!c.wide.empty()) {
            const std::string utf8 = Common::WideToUtf8(c.wide);
            EXPECT_EQ(utf8, c.utf8) << c.name;
            EXPECT_EQ(utf8.size(), c.utf8.size()) << c.name;
        }
    }
}

TEST(StringUtil, WideToUtf8RejectsUnpairedSurrogates) {
    // Lone halves, halves in the wrong order, and a high surrogate before a letter or before
    // another high one. In the last text the valid pair at the end does not save the result.
    const std::u16string cases[] = {
        u"\xD800",         u"a\xD83D",       u"\xDC00",       u"\xDE00\xD83D",
        u"\xD83D" u"a",    u"\xD83D\xD83D\xDE00",
    };
    for (const std::u16string& text : cases) {
        EXPECT_EQ(Common::WideToUtf8(text), "") << "first unit " << int(text[0]);
    }
}

TEST(StringUtil, LowerCasingTouchesOnlyAsciiLetters) {
    // '@' and '[' are the neighbours of A-Z, '`' and '{' those of a-z, so a range that is off by
    // one shows up. The bytes from C4 on are not ASCII and must stay.
    const std::string input = "ABC-xyz@[`{Z\xC4\xC3\x84";
    const std::string expected = "abc-xyz@[`{z\xC4\xC3\x84";
    EXPECT_EQ(Common::ToLowerCopy(input), expected);
    std::string in_place = input;
    Common::ToLowerInPlace(in_place);
    EXPECT_EQ(in_place, expected);
}

TEST(StringUtil, SplitByChar) {
    using Pieces = std::vector<std::string>;
    // An empty piece at the very end is dropped while earlier ones are kept: "a," gives one piece,
    // and ",," gives two rather than three.
    const std::pair<const char*, Pieces> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {",", {""}},
        {",a", {"", "a"}},
        {",,", {"", ""}},
        {"a,,", {"a", ""}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(Common::SplitByChar(text, ','), pieces) << text;
    }
}

} // namespace
