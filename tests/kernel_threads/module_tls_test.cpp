// Module TLS through __tls_get_addr: per-thread copies of the initial contents, and stops for
// pairs the table cannot serve.
#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/kernel/threads/module_tls.h"

namespace {

// Each byte is its offset plus one, so a value read back tells which offset it came from.
const uint8_t kInitial[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class ModuleTlsTest : public testing::Test {
protected:
    void SetUp() override {
        module_tls_reset_for_test();
        // Id 2 takes 4 of the 8 bytes into a 64-byte block, so offsets 4 to 63 must read as zero.
        // Id 31 is the highest accepted and its block is filled completely.
        register_module_tls_entry(2, reinterpret_cast<uint64_t>(kInitial), 4, 64);
        register_module_tls_entry(31, reinterpret_cast<uint64_t>(kInitial), 8, 8);
    }
    void TearDown() override { module_tls_reset_for_test(); }
};

TEST_F(ModuleTlsTest, EachThreadGetsItsOwnCopy) {
    // A pair holds the module id first, then the offset into that module's block.
    const uint64_t first[2] = {2, 0};
    const uint64_t later[2] = {2, 40};
    auto* mine = static_cast<uint8_t*>(module_tls_get_addr(first));
    EXPECT_EQ(std::memcmp(mine, kInitial, 4), 0);
    EXPECT_EQ(mine[4], 0); // beyond the file part the block is zero
    EXPECT_EQ(static_cast<uint8_t*>(module_tls_get_addr(later)), mine + 40);
    mine[0] = 99;
    uint8_t* theirs = nullptr;
    uint8_t their_first = 0;
    // The other thread reads its first byte while it still runs. After the join only the pointer
    // value is compared, because the block belonged to the ended thread.
    std::thread other([&] {
        theirs = static_cast<uint8_t*>(module_tls_get_addr(first));
        their_first = theirs[0];
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(their_first, 1);
    // The write of 99 is still there, so a repeated call returns the existing block and does not
    // copy the initial contents again.
    EXPECT_EQ(static_cast<uint8_t*>(module_tls_get_addr(first))[0], 99);
    // Offset 7 is the last valid one in the 8-byte block and holds 8.
    const uint64_t last_id[2] = {31, 7};
    EXPECT_EQ(*static_cast<uint8_t*>(module_tls_get_addr(last_id)), 8);
}

TEST_F(ModuleTlsTest, BadPairsAndIdsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint64_t id;
        uint64_t offset;
    };
    // Id out of range, id without an entry, offset at the end of the block.
    for (const Case c : {Case{1, 0}, Case{32, 0}, Case{3, 0}, Case{2, 64}}) {
        // Ids 1 and 32 lie just outside the accepted 2 to 31, id 3 lies inside without an entry,
        // and offset 64 is the first one past the block of id 2.
        const uint64_t pair[2] = {c.id, c.offset};
        EXPECT_EXIT(module_tls_get_addr(pair), testing::ExitedWithCode(21),
                    "STOP: unsupported TLS module/offset");
    }
    EXPECT_EXIT(module_tls_get_addr(nullptr), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    // Registration checks the same id limits itself, before any lookup.
    EXPECT_EXIT(register_module_tls_entry(1, 0, 0, 0), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");
    EXPECT_EXIT(register_module_tls_entry(32, 0, 0, 0), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");
}

} // namespace
