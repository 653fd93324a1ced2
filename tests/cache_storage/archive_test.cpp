// The record stream: values round-trip, and every damaged count or short record is refused
// without a stop, an allocation of the claimed size, or a moved cursor.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serdes.h"

namespace {

using Serialization::Archive;

// Builds a count by hand, low byte first, so that the damaged records below do not rely on the
// Archive writer: 9 becomes 09 and seven zero bytes.
std::vector<uint8_t> Le64(uint64_t v) {
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return out;
}

TEST(Archive, ValuesListsAndTextsRoundTripLittleEndian) {
    Archive w;
    w.Write(uint32_t{5});
    w.Write(uint64_t{0x1122334455667788});
    const std::vector<uint32_t> words{1, 2, 0xFFFFFFFF};
    w.WriteWords(words);
    w.WriteText("0101");
    const std::vector<uint8_t> bytes = w.Bytes();
    // The list and the text each carry a u64 count before their elements, with no padding or
    // terminator: 4 + 8 + (8 + 12) + (8 + 4) = 44 bytes.
    ASSERT_EQ(bytes.size(), 4u + 8u + 8u + 12u + 8u + 4u);
    EXPECT_EQ(bytes[0], 5);
    EXPECT_EQ(bytes[4], 0x88);
    EXPECT_EQ(bytes[12], 3); // the u64 count of the word list

    Archive r(bytes);
    uint32_t version = 0;
    uint64_t key = 0;
    std::vector<uint32_t> read_words;
    std::string text;
    ASSERT_TRUE(r.Read(version));
    ASSERT_TRUE(r.Read(key));
    ASSERT_TRUE(r.ReadWords(read_words));
    ASSERT_TRUE(r.ReadText(text));
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(key, 0x1122334455667788u);
    EXPECT_EQ(read_words, words);
    EXPECT_EQ(text, "0101");
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_FALSE(r.Read(version));
}

// Counts that claim more than the record holds, including ones whose byte size wraps 64 bits
// or passes the u32 cursor, are refused before anything is allocated.
TEST(Archive, DamagedCountsAreRefusedAndKeepTheCursor) {
    struct Row {
        const char* what;
        uint64_t count;
        size_t tail;
    };
    // The tail is the number of bytes that really follow the count. 0x4000000000000001 * 4 wraps
    // to 4, which would seem to fit in 8 bytes, and 0x100000000 cut to 32 bits is 0, which would
    // pass for an empty list.
    const Row rows[] = {
        {"more elements than bytes left", 9, 8},
        {"wraps when multiplied by 4", 0x4000000000000001ull, 8},
        {"passes the u32 cursor", 0x100000000ull, 8},
        {"all ones", std::numeric_limits<uint64_t>::max(), 0},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> bytes = Le64(row.count);
        bytes.resize(bytes.size() + row.tail, 0xAB);
        // The readers take 4, 1 and 12 bytes per element, so every count meets all three sizes.
        for (int kind = 0; kind < 3; ++kind) {
            Archive r(bytes);
            bool ok = true;
            if (kind == 0) {
                std::vector<uint32_t> words;
                ok = r.ReadWords(words);
                EXPECT_TRUE(words.empty()) << row.what;
            } else if (kind == 1) {
                std::string text;
                ok = r.ReadText(text);
            } else {
                ok = r.ReadEntries(12, [](const uint8_t*) {});
            }
            EXPECT_FALSE(ok) << row.what << " kind " << kind;
            // A refusal gives back the count's own eight bytes too: the cursor is at 0, not at 8.
            EXPECT_EQ(r.Cursor(), 0u) << row.what;
        }
    }
}

TEST(Archive, ShortReadsAndAdvancesAreRefused) {
    Archive r(std::vector<uint8_t>(10, 0));
    uint64_t v = 0;
    uint32_t old = 77;
    // The second argument receives the cursor from before the move, so 77 becomes 0 and not 4.
    EXPECT_TRUE(r.Advance(4, &old));
    EXPECT_EQ(old, 0u);
    EXPECT_FALSE(r.Read(v)); // 6 bytes left
    EXPECT_FALSE(r.Advance(7));
    // Added to the cursor, 4, this wraps to 3, which a check on the sum would accept.
    EXPECT_FALSE(r.Advance(std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(r.Cursor(), 4u);
    EXPECT_TRUE(r.Advance(6));
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(Archive, EntriesArriveRawInOrder) {
    Archive w;
    const uint8_t entries[2][3] = {{1, 2, 3}, {4, 5, 6}};
    w.Write(uint64_t{2});
    w.Write(entries, sizeof(entries));
    Archive r(w.TakeBytes());
    std::vector<uint8_t> seen;
    // The caller gives the entry size, 3, and the record gives the count, 2; the callback gets a
    // pointer to the raw bytes of one entry at a time.
    ASSERT_TRUE(r.ReadEntries(3, [&](const uint8_t* e) { seen.insert(seen.end(), e, e + 3); }));
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

} // namespace
