/*
 * Checks the PSF reader against files made by SfoBuilder: exact key lookup, hand-damaged fields,
 * unreadable paths and random mutations. In-memory lookups go through a copy placed against a
 * guard page, so a read past the end stops the program instead of passing unnoticed. Missing keys,
 * broken structure and unreadable files are expected to give the same empty string, so a test
 * knows the cause only from how it made the input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "setup/core/sfo_reader.h"
#include "tests/setup/guarded_bytes.h"
#include "tests/setup/setup_test_support.h"
#include "tests/setup/sfo_builder.h"

namespace {

using B = SfoBuilder;

// Four entries put the key table at 84 and the data table at 120 of 156 bytes. The TITLE_ID key
// starts at 84 + 24 = 108 and its value at 120 + 24 = 144.
std::string Sample() {
    return SfoBuilder{}
        .Text("APP_VER", "01.03")
        .Add("ATTRIBUTE", std::string("\x00\x00\x00\x00", 4))
        .Text("TITLE", "Duskrend")
        .Text("TITLE_ID", "CUSA98765")
        .Build();
}

// The reader over a copy that ends at a guard page.
std::string ReadGuarded(const std::string& file, std::string_view key) {
    GuardedBytes guarded{file.size() + 1};
    return setup::sfo_string_in(guarded.Place(file), key);
}

TEST(SetupSfoReader, ReadsTextValuesByExactKey) {
    const std::string file = Sample();
    EXPECT_EQ(ReadGuarded(file, "TITLE_ID"), "CUSA98765");
    EXPECT_EQ(ReadGuarded(file, "APP_VER"), "01.03");
    EXPECT_EQ(ReadGuarded(file, "TITLE"), "Duskrend") << "TITLE_ID does not match TITLE";
    // The value is four zero bytes and text ends at the first zero, so this present key reads like
    // the absent ones below.
    EXPECT_EQ(ReadGuarded(file, "ATTRIBUTE"), "");
    EXPECT_EQ(ReadGuarded(file, "TITLE_"), "");
    EXPECT_EQ(ReadGuarded(file, "VERSION"), "");
    // A value without terminator is taken whole.
    EXPECT_EQ(ReadGuarded(SfoBuilder{}.Add("APP_VER", "1.00").Build(), "APP_VER"), "1.00");
    // A key that only begins with the requested name does not match.
    EXPECT_EQ(ReadGuarded(SfoBuilder{}.Text("TITLE_ID_OLD", "X").Text("TITLE_ID", "Y").Build(), "TITLE_ID"), "Y");
}

struct CraftedCase {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string expected; // TITLE_ID read from the damaged file
};

TEST(SetupSfoReader, CraftedFilesGiveTheEmptyResultWithoutReadingOutside) {
    // An oversized count still finds TITLE_ID, which matches at entry 3 before the index runs out,
    // while a count of 3 stops just short of it. The length 0xFFFFFFF8 added to data offset 24
    // gives 16 in 32 bits, which would pass a bounds check done in that width.
    const std::string sample = Sample();
    // TITLE_ID is entry 3 of the sample.
    const CraftedCase cases[] = {
        {"untouched", [](std::string&) {}, "CUSA98765"},
        {"shorter than the header", [](std::string& f) { f.resize(19); }, ""},
        {"wrong magic", [](std::string& f) { f[1] = 'p'; }, ""},
        {"truncated inside the index", [](std::string& f) { f.resize(20 + 16 * 3 + 8); }, ""},
        {"truncated inside the key", [&](std::string& f) { f.resize(f.find("TITLE_ID") + 5); }, ""},
        {"truncated before the key's terminator", [&](std::string& f) { f.resize(f.find("TITLE_ID") + 8); }, ""},
        {"truncated inside the value", [&](std::string& f) { f.resize(f.rfind("CUSA98765") + 4); }, ""},
        {"count far too large", [](std::string& f) { B::Patch32(f, B::kCountField, 0xFFFFFFFF); }, "CUSA98765"},
        {"count too small", [](std::string& f) { B::Patch32(f, B::kCountField, 3); }, ""},
        {"key table past the end", [](std::string& f) { B::Patch32(f, B::kKeyTableField, 0xFFFFFF00); }, ""},
        {"key offset past the end", [](std::string& f) { B::Patch16(f, B::EntryField(3, B::kKeyOffset), 0xFFFF); }, ""},
        {"data table past the end", [](std::string& f) { B::Patch32(f, B::kDataTableField, 0x7FFFFFFF); }, ""},
        {"data length past the end", [](std::string& f) { B::Patch32(f, B::EntryField(3, B::kDataLength), 0x10000); }, ""},
        {"data length wraps with the offset",
         [](std::string& f) { B::Patch32(f, B::EntryField(3, B::kDataLength), 0xFFFFFFF8); }, ""},
        {"data start plus offset passes 32 bits",
         [](std::string& f) {
             // Wrapped at 32 bits the position would be the value's real place.
             const uint32_t real = static_cast<uint32_t>(f.rfind("CUSA98765"));
             // 0xFFFFFF00 + 144 + 0x100 is 2^32 + 144, so only a sum wider than 32 bits shows that
             // the value lies outside.
             B::Patch32(f, B::kDataTableField, 0xFFFFFF00);
             B::Patch32(f, B::EntryField(3, B::kDataOffset), real + 0x100);
         },
         ""},
        {"key start plus offset passes 32 bits",
         [](std::string& f) {
             const uint32_t real = static_cast<uint32_t>(f.find("TITLE_ID"));
             // The key offset field holds 16 bits, so the table start sits just 16 below 2^32: the
             // offset 108 + 16 = 124 fits, and the wrapped sum is 108, the real key.
             B::Patch32(f, B::kKeyTableField, 0xFFFFFFF0);
             B::Patch16(f, B::EntryField(3, B::kKeyOffset), static_cast<uint16_t>(real + 0x10));
         },
         ""},
    };
    for (const CraftedCase& c : cases) {
        std::string file = sample;
        c.damage(file);
        EXPECT_EQ(ReadGuarded(file, "TITLE_ID"), c.expected) << c.name;
    }
}

TEST(SetupSfoReader, AnEntryWithItsDataOutsideIsSkippedAndTheSearchGoesOn) {
    std::string file = SfoBuilder{}.Text("TITLE_ID", "BROKEN").Text("TITLE_ID", "CUSA98765").Build();
    // The second entry under the same key stays intact, so a reader that gave up at the first
    // match would return empty.
    B::Patch32(file, B::EntryField(0, B::kDataOffset), 0x00FFFFFF);
    EXPECT_EQ(ReadGuarded(file, "TITLE_ID"), "CUSA98765");
}

TEST(SetupSfoReader, FilesThatCannotBeReadGiveEmpty) {
    TempFolder folder;
    // Order matters: the file is missing here, then the folder itself is read as a file, and only
    // the last check creates param.sfo.
    EXPECT_EQ(setup::read_sfo_string(Str(folder.path() / "param.sfo"), "TITLE_ID"), "");
    EXPECT_EQ(setup::read_sfo_string(Str(folder.path()), "TITLE_ID"), "");
    EXPECT_EQ(setup::read_sfo_string(Str(folder.Write("param.sfo", Sample())), "TITLE_ID"), "CUSA98765");
}

// Mutated copies of valid files: whatever the reader returns must be bytes of the
// file, and it must never read past the end (the guard page would stop the program).
TEST(SetupSfoReaderFuzz, MutatedFilesStayInside) {
    // Longer runs: DUSKREND_FUZZ_ITERATIONS=<count>.
    const char* wanted = std::getenv("DUSKREND_FUZZ_ITERATIONS");
    const int iterations = wanted != nullptr ? std::atoi(wanted) : 1500000;
    const std::string seeds[] = {
        Sample(),
        SfoBuilder{}.Text("TITLE_ID", "CUSA98765").Build(),
        SfoBuilder{}.Text("A", "").Text("APP_VER", "1.00").Add("TITLE_ID", "X").Build(),
    };
    const std::string_view keys[] = {"TITLE_ID", "APP_VER", "A", ""};
    std::mt19937 random{20261214};
    // The longest seed has 156 bytes and six mutations add at most 15 each, so no more than 246
    // bytes are placed here.
    GuardedBytes guarded{4096};
    for (int i = 0; i < iterations; ++i) {
        std::string file = seeds[random() % std::size(seeds)];
        const int mutations = 1 + static_cast<int>(random() % 6);
        // A cut at 0 empties the file, and the modulo below must not divide by zero.
        for (int m = 0; m < mutations && !file.empty(); ++m) {
            const size_t at = random() % file.size();
            switch (random() % 6) {
            case 0: file[at] = static_cast<char>(random()); break;
            case 1: file[at] ^= static_cast<char>(1u << (random() % 8)); break;
            case 2: file.resize(at); break;
            case 3: file.insert(at, 1 + random() % 8, static_cast<char>(random())); break;
            case 4: // a header or index word set to an extreme
                // The size test comes first because size() - 4 would wrap on shorter files.
                // Rounding down keeps the four bytes inside: 150 in a 156-byte file becomes 148 to
                // 151.
                if (file.size() >= 4 && at <= file.size() - 4) {
                    const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                                 static_cast<uint32_t>(file.size())};
                    B::Patch32(file, at & ~size_t{3}, extremes[random() % std::size(extremes)]);
                }
                break;
            default: file.append(random() % 16, '\0'); break;
            }
        }
        const std::string_view placed = guarded.Place(file);
        for (std::string_view key : keys) {
            const std::string value = setup::sfo_string_in(placed, key);
            // A zero inside would mean the text was not ended at its terminator.
            ASSERT_EQ(value.find('\0'), std::string::npos);
            if (!value.empty()) {
                ASSERT_NE(file.find(value), std::string::npos) << "iteration " << i;
            }
        }
    }
}

} // namespace
