/*
 * Builds a random JSON text by recursion: a value picks its kind, and arrays and objects call back
 * into the same routine one level deeper. The helpers append to one string passed down by
 * reference, so nothing is parsed or joined afterwards. Every choice draws from one seeded engine,
 * so a seed repeats its sequence of documents within a build, and an added or removed draw changes
 * all that follows.
 */
#pragma once
// Random JSON texts that python3's json and this library read alike: unique keys, integers
// within 64 bits, no leading zeros, valid UTF-8, no NUL escapes; random whitespace, escapes,
// surrogate pairs and number forms.
#include <cstdio>
#include <random>
#include <string>

class JsonDocumentGenerator {
public:
    explicit JsonDocumentGenerator(uint32_t seed) : random_(seed) {}

    std::string Document() {
        std::string text;
        Value(text, 0);
        Space(text);
        return text;
    }

private:
    // Gives 0 to n - 1; n must not be 0.
    uint32_t Pick(uint32_t n) { return random_() % n; }

    void Space(std::string& text) {
        static const char kSpace[] = {' ', '\t', '\n', '\r'};
        // Goes on with a chance of 1 in 4, so most gaps are empty and the average is a third of a
        // character.
        while (Pick(4) == 0) {
            text += kSpace[Pick(4)];
        }
    }

    void String(std::string& text) {
        text += '"';
        StringBody(text);
        text += '"';
    }

    // Writes no quotes, so an object key can put its own prefix in front.
    void StringBody(std::string& text) {
        const uint32_t length = Pick(8);
        for (uint32_t i = 0; i < length; ++i) {
            switch (Pick(9)) {
            case 0: text += "\\\""; break;
            case 1: text += "\\\\\\/\\b\\f\\n\\r\\t"; break;
            case 2: {
                char escape[8];
                // The range is 1 to 0xD7FF: no NUL, and it stops just below the surrogates.
                std::snprintf(escape, sizeof(escape), Pick(2) ? "\\u%04x" : "\\u%04X", 1 + Pick(0xD7FF));
                text += escape;
                break;
            }
            case 3: {
                char pair[16];
                // High half D800 to DBFF, then low half DC00 to DFFF, so the two always form one
                // character.
                std::snprintf(pair, sizeof(pair), "\\u%04x\\u%04x", 0xD800 + Pick(0x400), 0xDC00 + Pick(0x400));
                text += pair;
                break;
            }
            case 4: text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; break;
            default: text += static_cast<char>('a' + Pick(26)); break;
            }
        }
    }

    void Number(std::string& text) {
        switch (Pick(6)) {
        case 0: text += std::to_string(static_cast<int64_t>(random_() << 20 | random_())); break;
        // Fills all 64 bits, so about half of these exceed the signed maximum.
        case 1: text += std::to_string(static_cast<uint64_t>(random_()) << 32 | random_()); break;
        case 2: text += "-" + std::to_string(Pick(1000)); break;
        case 3: text += std::to_string(Pick(100)) + "." + std::to_string(Pick(100000)); break;
        // Exponents reach 329, past a double's range: 9e+329 overflows and 1e-329 underflows to
        // zero.
        case 4: text += std::to_string(1 + Pick(9)) + (Pick(2) ? "e" : "E") + (Pick(2) ? "-" : "+") + std::to_string(Pick(330)); break;
        default: text += Pick(2) ? "-0" : "0.5e1"; break;
        }
    }

    void Value(std::string& text, int depth) {
        Space(text);
        // Kinds 6 and 7 are the containers. From depth 7 on only scalars are drawn, so at most
        // seven containers nest.
        const uint32_t kind = depth > 6 ? Pick(6) : Pick(8);
        switch (kind) {
        case 0: text += "true"; break;
        case 1: text += "false"; break;
        case 2: text += "null"; break;
        case 3: case 4: Number(text); break;
        case 5: String(text); break;
        case 6: {
            text += '[';
            const uint32_t count = Pick(5);
            for (uint32_t i = 0; i < count; ++i) {
                if (i != 0) {
                    text += ',';
                }
                Value(text, depth + 1);
                Space(text);
            }
            // Also runs for a count of 0, so an empty array may hold whitespace.
            Space(text);
            text += ']';
            break;
        }
        default: {
            text += '{';
            const uint32_t count = Pick(5);
            for (uint32_t i = 0; i < count; ++i) {
                if (i != 0) {
                    text += ',';
                }
                Space(text);
                // "k<index>_" keeps the keys of one object apart.
                text += "\"k" + std::to_string(i) + "_";
                StringBody(text);
                text += '"';
                Space(text);
                text += ':';
                Value(text, depth + 1);
                Space(text);
            }
            text += '}';
            break;
        }
        }
    }

    std::mt19937 random_;
};
