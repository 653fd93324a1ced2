// The serialiser's text: numbers as printf writes them, escapes of quotes, backslashes and
// control bytes only, no whitespace, bare top-level strings for toString.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/memory/low_alloc.h"
#include "tests/services_json/json_test_support.h"

namespace {

using namespace libjson;

// Checks the text the serialiser produces, by comparing whole strings. One table builds reals
// directly and compares their text with a literal and with printf. A second table parses documents
// and writes them back twice, once serialised and once in the bare form. The remaining tests reuse
// one value or one target string across several steps, so each step starts from what the previous
// one left behind.
struct RealCase {
    double value;
    const char* text;
};

// The test framework finds this by argument-dependent lookup, so a failing case is shown by its
// expected text rather than as raw bytes.
void PrintTo(const RealCase& c, std::ostream* os) {
    *os << c.text;
}

class RealTextTest : public testing::TestWithParam<RealCase> {};

TEST_P(RealTextTest, WrittenAsPrintfPrecision17) {
    JsonValue value;
    value_construct_real(&value, GetParam().value);
    const std::string text = Serialized(&value);
    EXPECT_EQ(text, GetParam().text);
    char printf_text[64];
    // The literal pins the exact text, while this second comparison ties it to the host's own
    // printf.
    std::snprintf(printf_text, sizeof(printf_text), "%.17g", GetParam().value);
    EXPECT_EQ(text, printf_text);
}

// The edges are a negative zero that keeps its sign, the smallest subnormal, and infinities and
// NaN, which come out as bare words that are not JSON. 123456789012345678.0 has 18 digits, so 17
// significant ones round it to 1.2345678901234568e+17.
INSTANTIATE_TEST_SUITE_P(Reals, RealTextTest,
                         testing::Values(RealCase{1.0, "1"}, RealCase{0.1, "0.10000000000000001"},
                                         RealCase{-0.0, "-0"}, RealCase{1e300, "1.0000000000000001e+300"},
                                         RealCase{-2.5e-7, "-2.4999999999999999e-07"},
                                         RealCase{5e-324, "4.9406564584124654e-324"},
                                         RealCase{123456789012345678.0, "1.2345678901234568e+17"},
                                         RealCase{std::numeric_limits<double>::infinity(), "inf"},
                                         RealCase{-std::numeric_limits<double>::infinity(), "-inf"},
                                         RealCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

// 1.0 is written as "1", with neither point nor exponent, so reading it back yields an integer and
// the real type is lost. 0.1 keeps its type, and its 17 digits restore the exact bits
// 3fb999999999999a.
TEST(JsonWriterTest, RealOneComesBackAsAnInteger) {
    OwnedValue value;
    value_set_real(value.get(), 1.0);
    const std::string text = Serialized(value.get());
    ASSERT_EQ(ParseInto(value.get(), text), 0u);
    EXPECT_EQ(value->type, kJsonInteger);
    value_set_real(value.get(), 0.1);
    ASSERT_EQ(ParseInto(value.get(), Serialized(value.get())), 0u);
    EXPECT_EQ(TypedDump(value.get()), "r3fb999999999999a");
}

struct TextCase {
    const char* name;
    std::string document;
    const char* serialized;
    const char* bare; // toString
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class DocumentTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(DocumentTextTest, SerializeAndToString) {
    OwnedValue value;
    // A document has to parse first, so a case fails here if the reader rejects it, before any
    // text is compared.
    ASSERT_EQ(ParseInto(value.get(), GetParam().document), 0u);
    EXPECT_EQ(Serialized(value.get()), GetParam().serialized);
    EXPECT_EQ(Serialized(value.get(), true), GetParam().bare);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentTextTest,
    testing::Values(
        TextCase{"quote_in_string", R"("a\"b")", R"("a\"b")", R"(a"b)"},
        TextCase{"backslash", R"("a\\b")", R"("a\\b")", R"(a\b)"},
        TextCase{"control_bytes", R"("\n\t\u0001\u001f")", R"("\u000a\u0009\u0001\u001f")", "\n\t\x01\x1f"},
        TextCase{"slash_and_high_bytes", "\"/\xc3\xa9\xff\x7f\"", "\"/\xc3\xa9\xff\x7f\"", "/\xc3\xa9\xff\x7f"},
        TextCase{"key_0x1f", "{\"\\u001f\":1}", "{\"\\u001f\":1}", "{\"\\u001f\":1}"},
        TextCase{"empty_key", R"({"":""})", R"({"":""})", R"({"":""})"},
        TextCase{"nested_strings_quoted", R"(["a",{"b":"c"}])", R"(["a",{"b":"c"}])", R"(["a",{"b":"c"}])"},
        TextCase{"no_whitespace", " { \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } ",
                 R"({"a":[1,2],"b":{},"c":[]})", R"({"a":[1,2],"b":{},"c":[]})"},
        TextCase{"numbers", "[-9223372036854775808,18446744073709551615,0,-0,1e2]",
                 "[-9223372036854775808,18446744073709551615,0,0,100]",
                 "[-9223372036854775808,18446744073709551615,0,0,100]"},
        TextCase{"literals", "[true,false,null]", "[true,false,null]", "[true,false,null]"},
        TextCase{"repeated_keys_kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})", R"({"a":1,"a":2})"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(JsonWriterTest, ValuesWithoutBodiesTextsOrKnownTypes) {
    JsonValue value;
    value_construct_type(&value, kJsonArray);
    EXPECT_EQ(Serialized(&value), "[]");
    value_set_type(&value, kJsonObject);
    EXPECT_EQ(Serialized(&value), "{}");
    value_set_type(&value, kJsonString);
    EXPECT_EQ(Serialized(&value), "\"\"");
    EXPECT_EQ(Serialized(&value, true), "");
    // A type the game wrote itself outside 1-7.
    value.type = 12;
    // The payload is no usable pointer, so the writer has to choose by type and give null without
    // following it.
    value.payload = 0x1234;
    EXPECT_EQ(Serialized(&value), "null");
}

TEST(JsonWriterTest, StoringReplacesTheTargetTextAndEmptyLeavesItNull) {
    JsonString out;
    string_construct_text(&out, "old text");
    OwnedValue value;
    // Ten thousand brackets nested 5000 deep are refused, and the same value must still accept the
    // next document.
    ASSERT_EQ(ParseInto(value.get(), std::string(5000, '[') + std::string(5000, ']')), kJsonParseFailed);
    ASSERT_EQ(ParseInto(value.get(), "[\"" + std::string(1000, 'x') + "\"]"), 0u);
    EXPECT_EQ(value_serialize(value.get(), &out), 0);
    // 1000 letters, two quotes and two brackets make 1004, with nothing left of "old text".
    EXPECT_EQ(string_size(&out), 1004u);
    EXPECT_LT(reinterpret_cast<uint64_t>(out.text), kOneTiB);
    // A bare empty string is an empty text: the String is left null.
    value_set_type(value.get(), kJsonString);
    EXPECT_EQ(value_to_string(value.get(), &out), 0);
    EXPECT_EQ(out.text, nullptr);
    // The target may be the value's own string.
    ASSERT_EQ(ParseInto(value.get(), R"("self")"), 0u);
    // Source and target are the same string here, so the old text must stay readable until the new
    // one is complete. The quotes then belong to the content, which is why the bare form shows
    // them.
    EXPECT_EQ(value_serialize(value.get(), reinterpret_cast<JsonString*>(&value->payload)), 0);
    EXPECT_EQ(Serialized(value.get(), true), "\"self\"");
}

} // namespace
