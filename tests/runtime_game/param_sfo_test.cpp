// The param.sfo reader over generated files, well-formed and damaged; every buffer ends at an
// inaccessible page, so a read outside the file crashes the test.

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_bytes.h"
#include "psf_builder.h"
#include "runtime/game/param_sfo.h"
#include "tests/common/temp_folder.h"

namespace {

// The order matters to the damage cases: TITLE is entry 3 and TITLE_ID entry 4, and the latter's
// key and data are the last in their tables.
const std::vector<PsfEntry> kGame = {
    {"APP_VER", 0x0204, std::string("01.03\0", 6)},
    {"ATTRIBUTE", 0x0404, Number(0x12345678)},
    {"CATEGORY", 0x0204, std::string("gd\0", 3)},
    {"TITLE", 0x0204, std::string("Night Game\0", 11)},
    {"TITLE_ID", 0x0204, std::string("CUSA00001\0", 10)},
};

struct Lookup {
    int found;
    std::string text;
    uint32_t number;
};

// Runs one lookup on a guarded copy. The starting values show whether the reader wrote anything: a
// result that still holds them was left alone.
Lookup Find(const std::vector<uint8_t>& bytes, const char* key, size_t text_size = 64) {
    GuardedBytes guarded(bytes);
    Lookup result{0, "<untouched>", 0xDEADBEEF};
    std::vector<char> text(text_size + 1, '\x7f');
    std::strcpy(text.data(), "<untouched>");
    // Only ATTRIBUTE asks for a number; for other keys the reader gets a null number pointer.
    const bool wants_number = std::strcmp(key, "ATTRIBUTE") == 0;
    result.found = find_param_sfo_value(guarded.data(), guarded.size(), key,
                                        text_size ? text.data() : nullptr, text_size,
                                        wants_number ? &result.number : nullptr);
    // With size 0 the reader gets a null buffer, and the result keeps its starting text.
    if (text_size) {
        result.text = std::string(text.data());
    }
    return result;
}

struct Case {
    const char* name;
    // Edits the built file in place. Entry i starts at 20 + 16 * i, with its key offset at +0,
    // data length at +4 and data offset at +12, so for TITLE the length is at 72 and the data
    // offset at 80.
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* key;
    int found;
    const char* text; // expected text, or nullptr for the number case
};

void Truncate(std::vector<uint8_t>& bytes, size_t size) {
    bytes.resize(size);
}

// The huge offsets are chosen to wrap back into the file if added in 32 bits: a data table at
// 0xFFFFFFFF plus TITLE's data offset 13 gives 12. A huge entry count alone is no refusal: entries
// that lie inside the bytes are still found, and a missing key must still end the search.
const Case kCases[] = {
    {"title", [](auto&) {}, "TITLE", 1, "Night Game"},
    {"title id", [](auto&) {}, "TITLE_ID", 1, "CUSA00001"},
    {"key is matched whole, not as a prefix", [](auto&) {}, "TITLE_I", 0, "<untouched>"},
    {"missing key", [](auto&) {}, "INSTALL_DIR_SAVEDATA", 0, "<untouched>"},
    {"wrong magic", [](auto& b) { b[1] = 'X'; }, "TITLE", 0, "<untouched>"},
    {"fewer than 20 bytes", [](auto& b) { Truncate(b, 19); }, "TITLE", 0, "<untouched>"},
    {"header only", [](auto& b) { Truncate(b, 20); }, "APP_VER", 0, "<untouched>"},
    {"zero entries", [](auto& b) { put32(b, 16, 0); }, "APP_VER", 0, "<untouched>"},
    {"entry count far too large", [](auto& b) { put32(b, 16, 0xFFFFFFFF); }, "TITLE_ID", 1,
     "CUSA00001"},
    {"count too large, key absent", [](auto& b) { put32(b, 16, 0xFFFFFFFF); }, "NOPE", 0,
     "<untouched>"},
    {"key table past the end", [](auto& b) { put32(b, 8, 0xFFFFFFF0); }, "TITLE", 0,
     "<untouched>"},
    {"data table wraps", [](auto& b) { put32(b, 12, 0xFFFFFFFF); }, "TITLE", 0, "<untouched>"},
    {"data length past the end", [](auto& b) { put32(b, 20 + 16 * 3 + 4, 0x7FFFFFFF); }, "TITLE",
     0, "<untouched>"},
    {"data offset past the end", [](auto& b) { put32(b, 20 + 16 * 3 + 12, 0xFFFFFFFC); }, "TITLE",
     0, "<untouched>"},
    {"file cut inside the data", [](auto& b) { Truncate(b, b.size() - 3); }, "TITLE_ID", 0,
     "<untouched>"},
    {"file cut inside the entries", [](auto& b) { Truncate(b, 20 + 16 * 2 + 8); }, "TITLE", 0,
     "<untouched>"},
    {"key without its NUL at the end of the bytes",
     [](auto& b) {
         // Last key "TITLE_ID" made the last bytes of the file.
         const uint32_t key_table = b[8] | b[9] << 8;
         // Places the key in the last eight bytes: the file has 176 bytes and its key table starts
         // at 100, so the offset is 176 - 8 - 100 = 68.
         const uint16_t key_offset = static_cast<uint16_t>(b.size() - 8 - key_table);
         put16(b, 20 + 16 * 4, key_offset);
         // Copies the eight letters without a NUL, so a plain string compare would run on into the
         // guard page.
         std::memcpy(b.data() + b.size() - 8, "TITLE_ID", 8);
         // Empty data is valid, as a later case shows, so only the unfinished key can be the
         // reason for the refusal.
         put32(b, 20 + 16 * 4 + 4, 0);
     },
     "TITLE_ID", 0, "<untouched>"},
    {"string data without NUL is cut by the length",
     [](auto& b) { put32(b, 20 + 16 * 3 + 4, 5); }, "TITLE", 1, "Night"},
    {"zero-length data still counts as found",
     [](auto& b) { put32(b, 20 + 16 * 3 + 4, 0); }, "TITLE", 1, ""},
    {"attribute as a number", [](auto&) {}, "ATTRIBUTE", 1, nullptr},
};

TEST(ParamSfoReader, GeneratedAndDamagedFiles) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the damage changes the bytes in place.
        std::vector<uint8_t> bytes = BuildPsf(kGame);
        c.damage(bytes);
        const Lookup result = Find(bytes, c.key);
        EXPECT_EQ(result.found, c.found);
        if (c.text != nullptr) {
            EXPECT_EQ(result.text, c.text);
        } else {
            // Without an expected text the case checks the number, whose four bytes must come back
            // in the right order.
            EXPECT_EQ(result.number, 0x12345678u);
        }
    }
}

TEST(ParamSfoReader, BadEntryIsSkippedAndALaterOneWithTheSameKeyMatches) {
    std::vector<uint8_t> bytes =
        BuildPsf({{"TITLE", 0x0204, "broken"}, {"TITLE", 0x0204, std::string("Good\0", 5)}});
    // Offset 24 is the first entry's data length. 0x10000 is far more than this small file holds,
    // so the reader must go on to the second TITLE.
    put32(bytes, 20 + 4, 0x10000); // the first entry's data reaches past the end
    EXPECT_EQ(Find(bytes, "TITLE").text, "Good");
}

TEST(ParamSfoReader, CopiesAtMostTheBufferAndAlwaysEndsWithNul) {
    const std::vector<uint8_t> bytes = BuildPsf(kGame);
    EXPECT_EQ(Find(bytes, "TITLE", 5).text, "Nigh");
    EXPECT_EQ(Find(bytes, "TITLE", 1).text, "");
    // Found with no buffer at all.
    EXPECT_EQ(Find(bytes, "TITLE", 0).found, 1);
}

TEST(ParamSfoReader, NumberWantedButStoredAsTextIsCopiedAsText) {
    std::vector<uint8_t> bytes = BuildPsf({{"ATTRIBUTE", 0x0204, std::string("7\0", 2)}});
    // Find asks for a number here, but the entry is stored as text: the number keeps its starting
    // value and the text buffer is filled instead.
    const Lookup result = Find(bytes, "ATTRIBUTE");
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.number, 0xDEADBEEFu);
    EXPECT_EQ(result.text, "7");
    // A number entry shorter than 4 bytes is not a number either.
    bytes = BuildPsf({{"ATTRIBUTE", 0x0404, std::string("\1\0", 2)}});
    EXPECT_EQ(Find(bytes, "ATTRIBUTE").number, 0xDEADBEEFu);
}

TEST(ParamSfoReader, ReadsOnlyTheFirst64KiBOfAFile) {
    TempFolder folder;
    const std::string near = (folder.path() / "near.sfo").string();
    const std::string far = (folder.path() / "far.sfo").string();
    // Data placed just inside and just beyond the 64 KiB read.
    for (const auto& [path, padding] : {std::pair{near, size_t{1000}}, std::pair{far, size_t{70000}}}) {
        std::vector<uint8_t> bytes = BuildPsf({{"TITLE", 0x0204, std::string("x\0", 2)}});
        // The file is 44 bytes long and its data is the last two, "x" and the NUL, so the data
        // table starts at 42.
        const size_t data_table = bytes.size() - 2;
        // Zeros pushed in before the data move it to 1042 in the near file and to 70042 in the far
        // one, beyond the 65536 bytes read.
        bytes.insert(bytes.begin() + static_cast<long>(data_table), padding, 0);
        // The header must follow the move; otherwise the entry would point at the padding and be
        // found with an empty text in both files.
        put32(bytes, 12, static_cast<uint32_t>(data_table + padding));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the reader opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    char text[16] = "";
    EXPECT_EQ(read_param_sfo(near.c_str(), "TITLE", text, sizeof(text), nullptr), 1);
    EXPECT_STREQ(text, "x");
    // The entry and its key lie within the part that is read, but the data does not, so the result
    // is not found.
    EXPECT_EQ(read_param_sfo(far.c_str(), "TITLE", text, sizeof(text), nullptr), 0);
    // A file that cannot be opened gives the same 0 as a missing key.
    EXPECT_EQ(read_param_sfo((folder.path() / "missing.sfo").c_str(), "TITLE", text,
                             sizeof(text), nullptr),
              0);
}

} // namespace
