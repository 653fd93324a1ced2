// The parser reads the game's texts and files: seeded random mutations of valid documents must
// parse or fail cleanly, and whatever parses must serialise to text that parses back to the
// same text after at most one more round, with no whitespace outside strings and sound bodies.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/memory/low_alloc.h"
#include "tests/services_json/json_document_generator.h"
#include "tests/services_json/json_test_support.h"

namespace {

const char* const kTokens[] = {"[", "]", "{", "}", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00",
                               "e", "-", ".", "0", "true", "null", "1e999", "\xff", "\xc3", " ",
                               "99999999999999999999999"};

std::string Mutate(std::string text, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 5) {
        case 0:
            if (at < text.size()) {
                text[at] = static_cast<char>(random());
            }
            break;
        case 1:
            text.erase(at, random() % 8);
            break;
        case 2:
            text.insert(at, kTokens[random() % std::size(kTokens)]);
            break;
        case 3:
            text.resize(at); // truncated input
            break;
        default:
            text.insert(at, text.substr(at, random() % 64));
            break;
        }
    }
    return text;
}

// Outside strings the serialiser writes no whitespace.
bool NoWhitespaceOutsideStrings(const std::string& text) {
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return false; // control bytes are always escaped
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

TEST(JsonFuzz, MutatedDocumentsParseOrFailCleanly) {
    std::mt19937 random(20261214);
    JsonDocumentGenerator generator(7);
    int parsed = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string text = Mutate(generator.Document(), random);
        OwnedValue value;
        const uint32_t result = ParseInto(value.get(), text);
        if (result != 0) {
            ASSERT_EQ(result, kJsonParseFailed);
            ASSERT_EQ(value->type, kJsonNull) << text;
            continue;
        }
        ++parsed;
        const std::string first = Serialized(value.get());
        ASSERT_TRUE(NoWhitespaceOutsideStrings(first)) << first;
        OwnedValue again;
        // Reals that do not print back as numbers (inf, nan) are the one thing not read back.
        if (first.find("inf") != std::string::npos || first.find("nan") != std::string::npos) {
            continue;
        }
        // An integral real such as -0 or 1 prints as an integer, so the text settles after one
        // more round.
        ASSERT_EQ(ParseInto(again.get(), first), 0u) << text << "\n" << first;
        const std::string second = Serialized(again.get());
        ASSERT_EQ(ParseInto(again.get(), second), 0u) << second;
        ASSERT_EQ(Serialized(again.get()), second) << text;
    }
    EXPECT_GT(parsed, 1000); // the mutations leave enough valid documents to check the writer
}

} // namespace
