// Seeded random mutations of a real-looking param.sfo: the reader must never read outside the
// bytes (they end at an inaccessible page) and a found text always ends inside the buffer.

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_bytes.h"
#include "psf_builder.h"
#include "runtime/game/param_sfo.h"

namespace {

const char* const kKeys[] = {"TITLE", "TITLE_ID", "APP_VER", "ATTRIBUTE", "INSTALL_DIR_SAVEDATA",
                             ""};

// Values at the edges of 32-bit arithmetic and of the format: 0xFFFFFFF0 plus 16 wraps to 0,
// 0x7FFFFFFF and 0x80000000 straddle the signed limit, and 20 is the header size.
const uint32_t kHostileWords[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 0x10000,
                                  20, 0xFFFF};

// Takes the bytes by value, so the seed stays intact, and applies one to four edits on top of each
// other.
std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        // An earlier cut at 0 can leave nothing, and the modulo below would then divide by zero.
        if (bytes.empty()) {
            bytes.push_back(static_cast<uint8_t>(random()));
            continue;
        }
        const size_t at = random() % bytes.size();
        switch (random() % 4) {
        case 0:
            bytes[at] = static_cast<uint8_t>(random());
            break;
        case 1:
            if (at + 4 <= bytes.size()) {
                // Rounding down to a multiple of four hits whole header and entry fields: at = 18
                // overwrites bytes 16 to 19, the entry count.
                put32(bytes, at & ~size_t{3}, kHostileWords[random() % std::size(kHostileWords)]);
            }
            break;
        case 2:
            bytes.resize(at);
            break;
        default:
            // Inserts up to 63 equal bytes, which shifts what follows while the stored offsets
            // keep their old values.
            bytes.insert(bytes.begin() + static_cast<long>(at), random() % 64,
                         static_cast<uint8_t>(random()));
            break;
        }
    }
    return bytes;
}

TEST(ParamSfoFuzz, RandomMutationsStayInsideTheBytes) {
    const std::vector<uint8_t> seed = BuildPsf({
        {"APP_VER", 0x0204, std::string("01.03\0", 6)},
        {"ATTRIBUTE", 0x0404, Number(0)},
        {"INSTALL_DIR_SAVEDATA", 0x0204, std::string("CUSA00001\0", 10)},
        {"TITLE", 0x0204, std::string("Night Game\0", 11)},
        {"TITLE_ID", 0x0204, std::string("CUSA00001\0", 10)},
    });
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 random(22);
    for (int round = 0; round < 5000; ++round) {
        const std::vector<uint8_t> bytes = Mutate(seed, random);
        GuardedBytes guarded(bytes);
        const char* key = kKeys[random() % std::size(kKeys)];
        // The reader is told of 16 bytes; the 17th keeps its z unless the reader writes too far.
        char text[17];
        std::memset(text, 'z', sizeof(text));
        uint32_t number = 0;
        const int found = find_param_sfo_value(guarded.data(), guarded.size(), key, text, 16,
                                               random() % 2 ? &number : nullptr);
        ASSERT_TRUE(found == 0 || found == 1);
        ASSERT_EQ(text[16], 'z') << "wrote past the buffer in round " << round;
    }
}

} // namespace
