// Shader::Info: a new record, the flat-buffer rebuild and the tessellation-constant read.
#include <array>
#include <numeric>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/info.h"
#include "tests/shader_recompiler/guest_window_fixture.h"

namespace {

using namespace Shader;

// Checks the shader record and the two functions that read through it. RefreshFlatBuf rebuilds
// flat_buffer from user_data and then runs the walker if one is set; ReadTessConstantBuffer
// follows a user-data address, directly or through a table, to nine words. The record only views
// the user-data arrays of the tests, so they must outlive the calls. Refused input ends the
// process with code 23, which is why those cases are death tests. Word i of the counting data is
// 0x100 + i, so a word in the wrong slot shows up.
std::array<uint32_t, 16> CountingUserData() {
    std::array<uint32_t, 16> words;
    std::iota(words.begin(), words.end(), 0x100u);
    return words;
}

TEST(ShaderInfo, NewRecordForAStage) {
    const auto user = CountingUserData();
    const uint32_t code[4] = {};
    const Info info(HwStage::Hull, SwStage::TessellationControl, {user.data(), code, 0xABCDEF});
    // -1 means that no location has been found; ReadTessConstantBuffer refuses it.
    EXPECT_EQ(info.tess_constants_location, -1);
    // 104 means there is no table: the constants' address then sits in the user data itself.
    EXPECT_EQ(info.tess_constants_table, 104u);
    EXPECT_EQ(info.flat_buffer_size, 16u);
    EXPECT_EQ(info.hw_stage, HwStage::Hull);
    EXPECT_EQ(info.sw_stage, SwStage::TessellationControl);
    EXPECT_EQ(info.pgm_hash, 0xABCDEFu);
    EXPECT_EQ(info.pgm_base, reinterpret_cast<uintptr_t>(code));
    // The same pointer, not just equal words: the record refers to the caller's user data and
    // holds no copy.
    EXPECT_EQ(info.user_data.data(), user.data());
    EXPECT_EQ(info.user_data.size(), 16u);
    EXPECT_TRUE(info.buffers.empty() && info.images.empty() && info.samplers.empty());
    EXPECT_TRUE(info.copy_shader.attribute_map.empty());
    EXPECT_EQ(info.srt_walker, nullptr);
}

TEST(ShaderInfo, ListsRefuseAppendsPastTheirCapacity) {
    Info info;
    // Filling the list to its capacity of 16 makes the next append the first one that cannot fit.
    // The failed append must leave the size as it was.
    info.samplers.resize(16);
    EXPECT_THROW(info.samplers.push_back({}), std::bad_alloc);
    info.fmask_locations.resize(8);
    EXPECT_THROW(info.fmask_locations.push_back(0), std::bad_alloc);
    EXPECT_EQ(info.samplers.size(), 16u);
}

// The disk shader store writes the raw block as it is: a new record's bytes are the same every
// time, and a list shrunk back leaves no trace of the dropped entries.
TEST(ShaderInfo, RawBlockBytesAreReproducible) {
    const auto raw = [](const Info& info) {
        // The cast to the base picks out only the InfoRawBlock part, so members that Info adds
        // outside it do not enter the comparison. Padding bytes inside the block do.
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<const InfoRawBlock*>(&info));
        return std::vector<uint8_t>(bytes, bytes + sizeof(InfoRawBlock));
    };
    const Info fresh;
    Info used;
    BufferBinding binding;
    binding.sharp_dwords = {1, 2, 3, 4};
    binding.buffer_kind = BufferKind::FlatUserData;
    used.buffers.push_back(binding);
    used.buffers.push_back(binding);
    // Shows that the two entries really change the bytes; without this the equality below could
    // hold for a comparison that sees nothing.
    EXPECT_NE(raw(used), raw(fresh));
    // Lowering the count is not enough here: the dropped elements must also return to their
    // initial bytes, or the blocks differ.
    used.buffers.resize(0);
    EXPECT_EQ(raw(used), raw(fresh));
    // Count after the elements, tessellation defaults at their offsets.
    used.buffers.push_back(binding);
    const auto bytes = raw(used);
    // These offsets pin the layout: the low byte of the buffer count at 1600, the first binding's
    // kind at 32, the low byte of the location -1 at 6344 and the table value 104 at 6348. Moving
    // a field in the block fails here.
    EXPECT_EQ(bytes[1600], 1);
    EXPECT_EQ(bytes[32], static_cast<uint8_t>(BufferKind::FlatUserData));
    EXPECT_EQ(bytes[6344], 0xFF);
    EXPECT_EQ(bytes[6348], 104);
}

// Stands in for a generated walker: user-data words 2-3 hold the address of a table whose
// first eight words go after the user data.
void FakeWalker(const uint32_t* user_data, uint32_t* flat_buffer, SrtWalkerRun*) {
    const uint64_t address = user_data[2] | (uint64_t{user_data[3]} << 32);
    const auto* table = reinterpret_cast<const uint32_t*>(address);
    // Writes words 16 to 23 with no bounds check, so flat_buffer must already have at least 24
    // words when the walker runs.
    std::copy(table, table + 8, flat_buffer + 16);
}

TEST(ShaderInfo, RefreshFlatBufCopiesTheUserDataAndRunsTheWalker) {
    std::array<uint32_t, 8> guest_table;
    std::iota(guest_table.begin(), guest_table.end(), 0x900u);
    auto user = CountingUserData();
    // The array's own host address serves as the table address, split low word first as FakeWalker
    // joins it.
    const auto table_address = reinterpret_cast<uint64_t>(guest_table.data());
    user[2] = static_cast<uint32_t>(table_address);
    user[3] = static_cast<uint32_t>(table_address >> 32);

    struct Case {
        const char* what;
        uint32_t flat_buffer_size;
        SrtWalker walker;
        size_t user_words;
    };
    const Case cases[] = {
        {"no walker", 16, nullptr, 16},
        {"walker fills the rest", 24, FakeWalker, 16},
        {"short user data", 16, nullptr, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Info info;
        info.user_data = std::span<const uint32_t>(user.data(), c.user_words);
        info.flat_buffer_size = c.flat_buffer_size;
        info.srt_walker = c.walker;
        info.flat_buffer.assign(40, 0xDEAD); // a longer buffer of an earlier state
        RefreshFlatBuf(info);
        // Stops the case on a wrong size, since the loops below would index past a buffer that is
        // too short.
        ASSERT_EQ(info.flat_buffer.size(), c.flat_buffer_size);
        // With short user data only the 4 supplied words are compared; nothing is checked about
        // words 4 to 15.
        for (size_t i = 0; i < c.user_words; ++i) {
            EXPECT_EQ(info.flat_buffer[i], user[i]) << i;
        }
        if (c.walker) {
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(info.flat_buffer[16 + i], guest_table[i]) << i;
            }
        }
    }
}

TEST(ShaderInfoDeathTest, RefreshFlatBufRefusesMoreThan16UserDataWords) {
    std::array<uint32_t, 17> user{};
    Info info;
    // Only the length of 17 matters, one above the limit; the words are all zero.
    info.user_data = user;
    EXPECT_EXIT(RefreshFlatBuf(info), testing::ExitedWithCode(23), "Assertion Failed!");
}

// Guest memory below 2^40, where the tessellation-constant addresses point.
class GuestPage : public ShaderRecompilerTest::GuestWindow {
protected:
    // Guest addresses in the window are used directly as host pointers. The offset is in bytes and
    // must stay below kWindowSize to reach mapped memory.
    uint32_t* At(uint64_t offset) {
        return reinterpret_cast<uint32_t*>(base_ + offset);
    }
};

// Stores the low half at index and the high half at index + 1, so index + 1 must be within the
// words. The index counts dwords, not bytes.
void PutAddress(uint32_t* words, uint32_t index, uint64_t address) {
    words[index] = static_cast<uint32_t>(address);
    words[index + 1] = static_cast<uint32_t>(address >> 32);
}

TEST_F(GuestPage, ReadTessConstantBufferFollowsUserDataOrATable) {
    std::array<uint32_t, 9> constants;
    std::iota(constants.begin(), constants.end(), 0x7000u);
    std::copy(constants.begin(), constants.end(), At(0x1000));
    // Bits above the address widths are ignored: 40 bits for the constants, 48 for the table.
    const uint64_t constants_address = (base_ + 0x1000) | (0xAAull << 40);
    const uint64_t table_address = (base_ + 0x2000) | (0xBBull << 48);
    PutAddress(At(0x2000), 6, constants_address);

    struct Case {
        const char* what;
        int32_t location;
        uint32_t table;
    };
    // With table 104 the location is a user-data index: words 4-5 hold the constants' address.
    // With another table value, that value is the user-data index and the location counts words
    // within the table: words 10-11 lead to 0x2000, whose words 6-7 hold the address.
    const Case cases[] = {
        {"address in user data", 4, 104},
        {"address in a table the user data points to", 6, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint32_t, 16> user{};
        // Both addresses are present in both cases, so location and table alone decide which path
        // is taken.
        PutAddress(user.data(), 4, constants_address);
        PutAddress(user.data(), 10, table_address);
        Info info;
        info.user_data = user;
        info.tess_constants_location = c.location;
        info.tess_constants_table = c.table;
        EXPECT_EQ(ReadTessConstantBuffer(info), constants);
    }
}

using GuestPageDeathTest = GuestPage;

// Addresses from the game's user data and tables that leave mapped guest memory stop the
// recompile naming the shader and the address, instead of faulting.
TEST_F(GuestPageDeathTest, ReadTessConstantBufferRefusesUnmappedAddresses) {
    // One 4 KiB step past the window's end, still inside the guest range but not mapped.
    const uint64_t unmapped = base_ + kWindowSize + 0x1000;
    const uint64_t straddling = base_ + kWindowSize - 8; // 8 of the 36 bytes mapped
    PutAddress(At(0x2000), 6, unmapped);
    struct Case {
        const char* what;
        uint64_t address; // in user data 4-5
        uint32_t table;
        uint64_t reported;
        const char* read;
    };
    // In the third case the table address itself is bad. The entry at word 6 lies 6 * 4 = 24 bytes
    // in, so the reported address is unmapped + 24. In the last case the table is readable and the
    // address found in it is the one refused.
    const Case cases[] = {
        {"constants unmapped", unmapped, 104, unmapped, "buffer"},
        {"constants leaving the mapping", straddling, 104, straddling, "buffer"},
        {"table unmapped", unmapped, 4, unmapped + 24, "V#"},
        {"table entry pointing out", base_ + 0x2000, 4, unmapped, "buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint32_t, 16> user{};
        PutAddress(user.data(), 4, c.address);
        Info info;
        info.pgm_hash = 0xABC;
        info.user_data = user;
        info.tess_constants_location = c.table == 104 ? 4 : 6;
        info.tess_constants_table = c.table;
        EXPECT_EXIT(ReadTessConstantBuffer(info), testing::ExitedWithCode(23),
                    fmt::format("Shader 0xabc: the tessellation constants' {} at {:#x} is not in "
                                "mapped guest memory",
                                c.read, c.reported));
    }
}

TEST(ShaderInfoDeathTest, ReadTessConstantBufferRefusesMissingOrOutOfRangeLocations) {
    std::array<uint32_t, 16> user{};
    struct Case {
        int32_t location;
        uint32_t table;
        const char* message;
    };
    // Location 15 fails because an address takes two words and the second would be word 16 of 16.
    // With table 40 the table's address is looked up first, so the message names word 40 and not
    // location 0. The dot in the patterns matches any one character.
    const Case cases[] = {
        {-1, 104, "Assertion Failed!"},
        {15, 104, "Assertion Failed!.tessellation constants address at user-data word 15 of 16"},
        {0, 40, "Assertion Failed!.tessellation constants address at user-data word 40 of 16"},
    };
    for (const Case& c : cases) {
        Info info;
        info.user_data = user;
        info.tess_constants_location = c.location;
        info.tess_constants_table = c.table;
        EXPECT_EXIT(ReadTessConstantBuffer(info), testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
