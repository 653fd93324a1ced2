// The parser over the documents the library must accept and refuse: types, saturated numbers,
// escapes and surrogates, nesting depth, truncated input, and what a failure leaves behind.
#include <cmath>
#include <pthread.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/low_alloc.h"
#include "tests/services_json/json_test_support.h"

namespace {

using std::string_literals::operator""s;

// Each case feeds ParseInto through ParseTest and is judged against TypedDump, so the expected
// text names types as well as values: "7" gives i7, while "7.0" would give r and sixteen hex
// digits.
struct ParseCase {
    const char* name;
    // A std::string and not a C string, because some cases hold a NUL byte inside or after the
    // value. "1\0"s has length 2, and that second byte must reach the parser for the case to fail.
    std::string text;
    const char* dump; // null: the parse fails
};

// gtest finds this by argument-dependent lookup and calls it when it prints the parameter, so a
// report shows the case name and not a dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

// The return code and the value are both checked. On failure the value must be a null with payload
// 0, so that no half-built tree hangs from it; on success the whole tree is compared through its
// dump.
TEST_P(ParseTest, GivesTheTypedTreeOrFails) {
    OwnedValue value;
    const uint32_t result = ParseInto(value.get(), GetParam().text);
    if (GetParam().dump == nullptr) {
        EXPECT_EQ(result, kJsonParseFailed);
        EXPECT_EQ(value->type, kJsonNull);
        EXPECT_EQ(value->payload, 0u);
    } else {
        // ASSERT ends the case here, since after a failed parse the dump would be "n" and would
        // only hide the real cause behind a second message.
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(TypedDump(value.get()), GetParam().dump);
    }
}

// 512 nested arrays, the innermost one empty, are the deepest document accepted. The text is also
// its own typed dump, because arrays are dumped with plain brackets.
const std::string kDeep512 = std::string(512, '[') + std::string(512, ']');
// One array more than the limit. Brackets balance, so depth is the sole reason for the refusal.
const std::string kDeep513 = std::string(513, '[') + std::string(513, ']');
// 511 arrays around a scalar: the scalar is the 512th level.
const std::string kScalarAt512 = std::string(511, '[') + "1" + std::string(511, ']');
// The scalar counts as a level of its own: 512 arrays are still allowed, but the 1 inside them
// sits on level 513 and the parse fails.
const std::string kScalarAt513 = std::string(512, '[') + "1" + std::string(512, ']');
// A 64-digit integer token is refused outright and not saturated, unlike the 20-digit case, which
// gives the largest unsigned value. 63 digits still parse, as the case with 63 zeros shows.
const std::string kLongInteger = std::string(64, '1');
// Read in full, this would be 2.5e-62. With the token cut to 63 bytes the digits 25 are lost and
// the result is exactly 0.0, so an all-zero dump proves the cut.
const std::string kLongReal = "0." + std::string(61, '0') + "25"; // 65 bytes: only "0." and 61 zeros count

// Puts depth pairs of brackets around inner. It serves for expected dumps, where the scalar is
// written with its type letter: Nested(2, "i1") gives [[i1]].
std::string Nested(int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "[";
    }
    text += inner;
    for (int i = 0; i < depth; ++i) {
        text += "]";
    }
    return text;
}

// The names become part of the gtest test names, so they must be unique and use letters, digits
// and underscores. In the dumps, strings are hex bytes and reals are raw bits: the pair d83d de00
// is U+1F600 and gives f09f9880, and -1.5e3 gives c097700000000000. Raw bits also tell -0.0 from
// 0.0, which a comparison of doubles would not.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseTest,
    testing::Values(
        // Empty input and whitespace only.
        ParseCase{"empty", "", nullptr}, ParseCase{"whitespace_only", " \t\r\n", nullptr},
        ParseCase{"form_feed_is_no_whitespace", "\f1", nullptr},
        ParseCase{"whitespace_around", " \t\r\n1 \n", "i1"},
        // Scalars and literals; letters after a word are left over and fail.
        ParseCase{"true", "true", "b1"}, ParseCase{"false", "false", "b0"}, ParseCase{"null", "null", "n"},
        ParseCase{"true_cut", "tru", nullptr}, ParseCase{"true_extra", "truex", nullptr},
        ParseCase{"null_in_array_extra", "[nullx]", nullptr},
        // Containers.
        ParseCase{"empty_array", "[]", "[]"}, ParseCase{"empty_object", "{ }", "{}"},
        ParseCase{"array", "[1, \"a\" ,true,null]", "[i1,s61,b1,n]"},
        ParseCase{"object_order", "{\"b\":1,\"a\":2}", "{k62:i1,k61:i2}"},
        ParseCase{"repeated_key", "{\"a\":1,\"a\":2}", "{k61:i1,k61:i2}"},
        ParseCase{"empty_key", "{\"\":0}", "{k:i0}"},
        ParseCase{"nested", "{\"a\":[{\"b\":[]}]}", "{k61:[{k62:[]}]}"},
        ParseCase{"array_trailing_comma", "[1,]", nullptr},
        ParseCase{"object_trailing_comma", "{\"a\":1,}", nullptr},
        ParseCase{"object_comma_at_end", "{\"a\":1,", nullptr},
        ParseCase{"array_missing_comma", "[1 2]", nullptr},
        ParseCase{"object_unquoted_key", "{a:1}", nullptr},
        ParseCase{"object_missing_colon", "{\"a\" 1}", nullptr},
        ParseCase{"mismatched_close", "[1}", nullptr}, ParseCase{"two_values", "1 2", nullptr},
        // Nesting depth.
        ParseCase{"depth_513", kDeep513, nullptr}, ParseCase{"scalar_at_513", kScalarAt513, nullptr},
        // Truncated input.
        ParseCase{"cut_string", "\"abc", nullptr}, ParseCase{"cut_array", "[1,2", nullptr},
        ParseCase{"cut_key", "{\"a\"", nullptr}, ParseCase{"cut_after_colon", "{\"a\":", nullptr},
        ParseCase{"cut_escape", "\"\\", nullptr}, ParseCase{"cut_unicode", "\"\\u12", nullptr},
        ParseCase{"cut_open", "[", nullptr},
        // Strings: escapes, surrogates, control and high bytes.
        ParseCase{"escapes", R"("\"\\\/\b\f\n\r\t")", "s225c2f080c0a0d09"},
        ParseCase{"bad_escape", R"("\x")", nullptr},
        ParseCase{"u_e9", R"("\u00e9")", "sc3a9"}, ParseCase{"u_upper_hex", R"("\u00E9")", "sc3a9"},
        ParseCase{"u_ascii", R"("\u0041")", "s41"}, ParseCase{"u_3_bytes", R"("\u20ac")", "se282ac"},
        ParseCase{"surrogate_pair", R"("\ud83d\ude00")", "sf09f9880"},
        ParseCase{"lone_high_then_letter", R"("\ud800a")", "seda08061"},
        ParseCase{"lone_high_at_end", R"("\ud800")", "seda080"},
        ParseCase{"high_then_escaped_letter", R"("\ud800\u0061")", nullptr},
        ParseCase{"high_then_bad_hex", R"("\ud800\uzzzz")", nullptr},
        ParseCase{"lone_low", R"("\udc00")", "sedb080"},
        ParseCase{"bad_hex", R"("\u12g4")", nullptr},
        ParseCase{"u_nul_cuts_the_text", R"("a\u0000b")", "s61"},
        ParseCase{"empty_string", R"("")", "s"},
        ParseCase{"control_byte", "\"a\nb\"", nullptr}, ParseCase{"nul_byte_in_string", "\"a\0b\""s, nullptr},
        ParseCase{"nul_byte_after_value", "1\0"s, nullptr},
        ParseCase{"invalid_utf8_kept", "\"\xff\xc3(\x80\"", "sffc32880"},
        ParseCase{"utf8_kept", "\"\xe2\x82\xac\"", "se282ac"},
        // Numbers.
        ParseCase{"int_max", "9223372036854775807", "i9223372036854775807"},
        ParseCase{"int_max_plus_one", "9223372036854775808", "u9223372036854775808"},
        ParseCase{"uint_max", "18446744073709551615", "u18446744073709551615"},
        ParseCase{"uint_saturates", "99999999999999999999", "u18446744073709551615"},
        ParseCase{"minus_one", "-1", "i-1"},
        ParseCase{"int_min", "-9223372036854775808", "i-9223372036854775808"},
        ParseCase{"int_min_saturates", "-99999999999999999999", "i-9223372036854775808"},
        ParseCase{"minus_zero_int", "-0", "i0"}, ParseCase{"leading_zeros", "007", "i7"},
        ParseCase{"real_1_0", "1.0", "r3ff0000000000000"}, ParseCase{"real_1e2", "1e2", "r4059000000000000"},
        ParseCase{"real_E_plus", "1E+2", "r4059000000000000"},
        ParseCase{"real_minus_zero", "-0.0", "r8000000000000000"},
        ParseCase{"real_point_only", "1.", "r3ff0000000000000"},
        ParseCase{"real_overflow", "1e400", "r7ff0000000000000"},
        ParseCase{"real_negative_overflow", "-1.5e999999999999999999", "rfff0000000000000"},
        ParseCase{"real_underflow", "1e-400", "r0000000000000000"},
        ParseCase{"real_negative_underflow", "-0.0000001e-330", "r8000000000000000"},
        ParseCase{"real_smallest_denormal", "5e-324", "r0000000000000001"},
        ParseCase{"integer_token_64_bytes", kLongInteger, nullptr},
        ParseCase{"integer_token_63_bytes", std::string(63, '0'), "i0"},
        ParseCase{"real_token_cut_to_63", kLongReal, "r0000000000000000"},
        ParseCase{"sign_inside", "1-2", nullptr}, ParseCase{"two_points", "1.2.3", nullptr},
        ParseCase{"e_without_digits", "1e", nullptr}, ParseCase{"plus_first", "+1", nullptr},
        ParseCase{"minus_alone", "-", nullptr}, ParseCase{"minus_letter", "-a", nullptr},
        ParseCase{"point_first", ".5", nullptr}, ParseCase{"hex_number", "0x10", nullptr},
        ParseCase{"nan_word", "NaN", nullptr}, ParseCase{"number_in_array", "[-1.5e3,2]", "[rc097700000000000,i2]"}),
    [](const auto& test) { return std::string(test.param.name); });

// Both sides of the limit for arrays, scalars and objects, all parsed into the same value, so
// every parse after the first also has to replace what the one before left there.
TEST(ParseDepthTest, FiveHundredTwelveLevelsParseAndOneMoreFails) {
    OwnedValue value;
    ASSERT_EQ(ParseInto(value.get(), kDeep512), 0u);
    EXPECT_EQ(TypedDump(value.get()), kDeep512);
    ASSERT_EQ(ParseInto(value.get(), kScalarAt512), 0u);
    // 511 arrays and the integer make 512 levels, the last depth that passes.
    EXPECT_EQ(TypedDump(value.get()), Nested(511, "i1"));
    EXPECT_EQ(ParseInto(value.get(), kDeep513), kJsonParseFailed);
    // Objects count the same way.
    std::string objects;
    // Opens 511 objects, each as the value of key k in the one around it. The matching closing
    // braces are added in the two calls below.
    for (int i = 0; i < 511; ++i) {
        objects += "{\"k\":";
    }
    // The empty object is level 512 and passes. In the next call the object at level 512 holds a
    // 1, which lands on level 513 and fails, just as a scalar inside 512 arrays does.
    ASSERT_EQ(ParseInto(value.get(), objects + "{}" + std::string(511, '}')), 0u);
    EXPECT_EQ(ParseInto(value.get(), objects + "{\"k\":1}" + std::string(511, '}')), kJsonParseFailed);
}

// The parser, the serialiser, the deep copy and the clear run on the caller's stack; a guest
// thread's stack may be 64 KiB. A host thread with exactly that stack runs them over the
// deepest document, and over a deeper one that the game could build itself.
void* RunDeepDocumentWork(void* result) {
    // The flag lives on the stack of the thread that started this one, which joins before it reads
    // the flag or leaves its scope.
    auto* ok = static_cast<bool*>(result);
    // Destroyed when this function returns, so clearing the last parsed tree also happens on the
    // small stack.
    OwnedValue value;
    *ok = ParseInto(value.get(), kDeep512) == 0 && ParseInto(value.get(), kDeep513) == kJsonParseFailed &&
          ParseInto(value.get(), kDeep512) == 0 && Serialized(value.get()) == kDeep512;
    // 100000 levels, as the game could build them, copied, written and cleared. Built from
    // the inside out directly: building through push_back would copy the tree each time.
    JsonValue inner;
    // The innermost level is an array value without a body. It is written as [] and accounts for
    // the one bracket pair beyond the 100000 rounds of the loop.
    libjson::value_construct_type(&inner, kJsonArray);
    // Each round makes a body with room for an item, moves the tree built so far into it, and lets
    // inner describe the new outer array. The work per round stays constant however deep the tree
    // already is.
    for (int i = 0; i < 100000; ++i) {
        JsonArrayBody* body = json_new_array_body();
        if (body == nullptr || !json_grow_items(body)) {
            *ok = false;
            // Returning early must leave the flag false, as it is the one result the starting
            // thread looks at.
            return nullptr;
        }
        // A plain struct assignment hands the tree over: the item now owns the body that inner
        // pointed to, and nothing is copied below it.
        body->items[body->count++] = inner;
        // Constructed anew without a destroy first. Destroying inner here would free the very tree
        // that was just stored in the item.
        libjson::value_construct_type(&inner, kJsonArray);
        // An array value keeps the address of its body as its payload, so this makes inner the
        // owner of the new body.
        inner.payload = reinterpret_cast<uint64_t>(body);
    }
    JsonValue copy;
    // The copy starts as raw storage, which is why it is constructed and not assigned. Its text
    // must have 100001 brackets of each kind: 100000 bodies and the bodiless array at the centre.
    libjson::value_construct_copy(&copy, &inner);
    *ok = *ok && Serialized(&copy) == std::string(100001, '[') + std::string(100001, ']');
    // Both trees are cleared on this stack. Recursion with a frame of only 16 bytes per level
    // would need 1600000 bytes for 100000 levels, against the 65536 there are.
    libjson::value_destroy(&copy);
    libjson::value_destroy(&inner);
    return nullptr;
}

// The work runs on a thread of its own because the stack of the main thread is usually far larger
// and would hide deep recursion. An overflow would normally crash the process at the guard page
// and not reach the final EXPECT.
TEST(ParseDepthTest, DeepDocumentsNeedNoMoreThanA64KiBStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Asserted because the call can refuse a size below the platform's minimum. Without the check
    // the thread would run on the default stack and the test would prove nothing.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    bool ok = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, RunDeepDocumentWork, &ok), 0);
    // The join comes before ok is read: it makes the thread's write visible here and keeps ok
    // alive for as long as the thread uses it.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok);
}

// Has the signature of a null access callback, but just its address matters: it is stored in the
// root and compared in the values parsed below it.
const JsonValue* NeverCalled(uint32_t, const JsonValue*, void*) {
    return nullptr;
}

// Walks the tree depth first and checks callback and context at every value. Bodies are read
// without a null check, so containers must have one; parsed containers do, even empty ones.
void ExpectCallbackEverywhere(const JsonValue* value, uint64_t callback, uint64_t context) {
    EXPECT_EQ(value->callback, callback);
    EXPECT_EQ(value->context, context);
    if (value->type == kJsonArray) {
        const auto* body = reinterpret_cast<const JsonArrayBody*>(value->payload);
        for (uint64_t i = 0; i < body->count; ++i) {
            ExpectCallbackEverywhere(&body->items[i], callback, context);
        }
    } else if (value->type == kJsonObject) {
        const auto* body = reinterpret_cast<const JsonObjectBody*>(value->payload);
        for (uint64_t i = 0; i < body->count; ++i) {
            ExpectCallbackEverywhere(&body->entries[i].value, callback, context);
        }
    }
}

// The callback is set before the parse, because the parser takes it from the root value and hands
// it to each value it creates. A failed parse resets type and payload but leaves callback and
// context as they were.
TEST(ParseResultTest, EveryParsedValueCarriesTheRootCallbackAndAFailureKeepsIt) {
    OwnedValue value;
    // Its address serves as a context pointer that can be recognised again; the number in it is
    // not read.
    int context_object = 0;
    libjson::value_set_null_access_callback(value.get(), NeverCalled, &context_object);
    const uint64_t callback = reinterpret_cast<uint64_t>(&NeverCalled);
    const uint64_t context = reinterpret_cast<uint64_t>(&context_object);
    ASSERT_EQ(ParseInto(value.get(), R"({"a":[1,{"b":"c"},[]],"d":null})"), 0u);
    ExpectCallbackEverywhere(value.get(), callback, context);
    // A failure deep inside frees what was built and leaves a null value with the callback.
    EXPECT_EQ(ParseInto(value.get(), R"({"a":[1,{"b":"c"},[)"), kJsonParseFailed);
    // The earlier tree is gone as well: a failed parse does not bring back the document the value
    // held before.
    EXPECT_EQ(value->type, kJsonNull);
    EXPECT_EQ(value->payload, 0u);
    EXPECT_EQ(value->callback, callback);
    EXPECT_EQ(value->context, context);
    // A null text with a length of 5 is refused before any byte is read, and the callback survives
    // this way of failing too.
    EXPECT_EQ(json_parse(value.get(), nullptr, 5), kJsonParseFailed);
    EXPECT_EQ(value->callback, callback);
}

// The same value is parsed into three times without a clear in between, so each parse has to free
// the tree it finds.
TEST(ParseResultTest, ParsingReplacesTheOldTreeAndReadsExactlyLengthBytes) {
    OwnedValue value;
    ASSERT_EQ(ParseInto(value.get(), "[1,2,3]"), 0u);
    // Length 3 covers "[4]" exactly. Had the parser looked further, the spare brackets would count
    // as text left over after the value and the parse would fail.
    ASSERT_EQ(json_parse(value.get(), "[4]]]]", 3), 0u);
    EXPECT_EQ(TypedDump(value.get()), "[i4]");
    // No terminator is looked for: the bytes after the length are never read.
    ASSERT_EQ(json_parse(value.get(), "12345", 2), 0u);
    EXPECT_EQ(TypedDump(value.get()), "i12");
}

// Everything the game can reach lies below 1 TiB: texts, bodies, item and entry blocks, keys.
void ExpectLow(const JsonValue* value) {
    const auto below = [](const void* p) { return reinterpret_cast<uint64_t>(p) < kOneTiB; };
    // A payload of 0 is the empty string, which has no block and so no address to check.
    if (value->type == kJsonString && value->payload != 0) {
        EXPECT_TRUE(below(reinterpret_cast<void*>(value->payload)));
    } else if (value->type == kJsonArray) {
        const auto* body = reinterpret_cast<const JsonArrayBody*>(value->payload);
        EXPECT_TRUE(below(body));
        // A container without items has a body but a null block pointer, so null is accepted in
        // place of a low address.
        EXPECT_TRUE(body->items == nullptr || below(body->items));
        // Capacity has to match what json_capacity_for gives for the count, so a parsed container
        // grows on from the same state as one built by single insertions.
        EXPECT_EQ(body->capacity, json_capacity_for(body->count));
        for (uint64_t i = 0; i < body->count; ++i) {
            ExpectLow(&body->items[i]);
        }
    } else if (value->type == kJsonObject) {
        const auto* body = reinterpret_cast<const JsonObjectBody*>(value->payload);
        EXPECT_TRUE(below(body));
        EXPECT_TRUE(body->entries == nullptr || below(body->entries));
        EXPECT_EQ(body->capacity, json_capacity_for(body->count));
        for (uint64_t i = 0; i < body->count; ++i) {
            EXPECT_TRUE(body->entries[i].key == nullptr || below(body->entries[i].key));
            ExpectLow(&body->entries[i].value);
        }
    }
}

// One document that needs all kinds of block: a list that grows several times, a text, an empty
// key, nested empty containers, and a list just past the first capacity step.
TEST(ParseResultTest, TextsBodiesAndBlocksLieBelowOneTiBWithGrownCapacities) {
    std::string text = "{\"list\":[";
    // 100 numbers take the item block through capacities 4, 8, 16, 32, 64 and 128, the 128
    // expected below.
    for (int i = 0; i < 100; ++i) {
        text += (i != 0 ? "," : "") + std::to_string(i);
    }
    text += "],\"name\":\"duskrend\",\"\":{\"x\":[[],{}]},\"five\":[1,2,3,4,5]}";
    OwnedValue value;
    ASSERT_EQ(ParseInto(value.get(), text), 0u);
    ExpectLow(value.get());
    // The root has the keys list, name, the empty key and five, in that order, which is what the
    // entry indexes below rely on. Four entries exactly fill the first capacity step.
    const auto* body = reinterpret_cast<const JsonObjectBody*>(value->payload);
    EXPECT_EQ(body->count, 4u);
    EXPECT_EQ(body->capacity, 4u);
    EXPECT_EQ(body->entries[2].key, nullptr); // the empty key is kept as null
    EXPECT_EQ(reinterpret_cast<const JsonArrayBody*>(body->entries[0].value.payload)->capacity, 128u);
    // Five items are one more than the first block holds, so the capacity doubled from 4 to 8.
    EXPECT_EQ(reinterpret_cast<const JsonArrayBody*>(body->entries[3].value.payload)->capacity, 8u);
    // An empty container has a body without a block.
    const auto* inner = reinterpret_cast<const JsonObjectBody*>(body->entries[2].value.payload);
    // Follows the empty key to its object, then its first entry x, then item 0 of that array,
    // which is the [] in the text.
    const auto* empty_array = reinterpret_cast<const JsonArrayBody*>(
        reinterpret_cast<const JsonArrayBody*>(inner->entries[0].value.payload)->items[0].payload);
    EXPECT_EQ(empty_array->count, 0u);
    EXPECT_EQ(empty_array->capacity, 0u);
    EXPECT_EQ(empty_array->items, nullptr);
    EXPECT_EQ(libjson::value_count(&inner->entries[0].value), 2u);
}

} // namespace
