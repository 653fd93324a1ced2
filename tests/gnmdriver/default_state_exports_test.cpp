// The default-state exports as the game reaches them: looked up in the symbol registry by the NID
// it imports, called with its own command buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/default_state_packets.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/memory/guest_address_space.h"

namespace {

namespace G = Libraries::GnmDriver;
using AmdGpu::PM4Type3Header;

using WriteFn = uint32_t (*)(uint32_t*, uint32_t);
using SizeFn = uint32_t (*)();

// Marks dwords an export left alone. The checks below need it to differ from every stored word,
// otherwise a written dword would count as untouched.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

class GnmDefaultStateExports : public testing::Test {
protected:
    void SetUp() override {
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
        // Neo mode and the SDK version are process-wide settings that decide which words an export
        // writes, so they are put back both before and after each test.
        set_neo_mode(false);
        G::SetGameSdkVersionForTesting(0);
    }
    void TearDown() override {
        set_neo_mode(false);
        G::SetGameSdkVersionForTesting(0);
        hle_registry_reset_for_testing();
    }

    // The import name is the NID and the library joined by '#', taken as it stands. The caller
    // chooses the signature, and nothing checks that it fits the function found.
    template <typename Fn>
    static Fn Lookup(const char* import_name) {
        void* function = hle_registry_lookup(import_name);
        EXPECT_NE(function, nullptr) << import_name;
        return reinterpret_cast<Fn>(function);
    }
};

struct SizeCase {
    const char* what;
    const char* import_name;
    bool neo;
    uint32_t sdk_version;
    uint32_t size;
    // What the export returns: the dwords its block takes up, which may be fewer than the buffer
    // offers, or 0 when it refuses.
    uint32_t result;
    // When accepted: the stored dwords written and the NOP header among them, if any.
    size_t written;
    // The closing NOP is stored as its header and one zero dword, so wherever a block is accepted,
    // written is nop_at + 2.
    size_t nop_at;
    uint32_t nop_header;
};

TEST_F(GnmDefaultStateExports, WriteIntoTheCallersBufferOrRefuseItsSize) {
    constexpr const char* kDraw = "Idffwf3yh8s#libSceGnmDriver";
    constexpr const char* kDraw175 = "QhnyReteJ1M#libSceGnmDriver";
    constexpr const char* kDraw200 = "0H2vBYbTLHI#libSceGnmDriver";
    constexpr const char* kDraw350 = "yb2cRhagD1I#libSceGnmDriver";
    constexpr const char* kDispatch = "nF6bFRUBRAU#libSceGnmDriver";
    constexpr const char* kContext = "8lH54sfjfmU#libSceGnmDriver";
    constexpr const char* kContext400 = "im2ZuItabu4#libSceGnmDriver";
    constexpr const char* kInternal = "pF1HQjbmQJ0#libSceGnmDriverCompat";
    // For the first accepted draw row, 12 preamble and 115 body dwords put the NOP at 127. Its
    // count field 0x7F means 127 + 2 = 129 dwords, and 127 + 129 = 256. The draw and dispatch
    // exports take any size from 256 up, while the context ones take only their exact size. The
    // internal export acts like the 32-dword context from just below SDK 0x04000000 and like the
    // 256-dword one from there on.
    const SizeCase cases[] = {
        {"draw, one dword short", kDraw, false, 0, 255, 0, 0, 0, 0},
        {"draw, zero", kDraw, false, 0, 0, 0, 0, 0, 0},
        {"draw, exact", kDraw, false, 0, 256, 256, 12 + 115 + 2, 127, 0xC07F1000},
        {"draw, larger buffer", kDraw, false, 0, 300, 256, 12 + 115 + 2, 127, 0xC07F1000},
        {"draw 175", kDraw175, false, 0, 256, 256, 12 + 115 + 2, 127, 0xC07F1000},
        {"draw 175 short", kDraw175, false, 0, 255, 0, 0, 0, 0},
        {"draw 200", kDraw200, false, 0, 256, 256, 12 + 118 + 2, 130, 0xC07C1000},
        {"draw 200 Neo", kDraw200, true, 0, 256, 256, 12 + 131 + 2, 143, 0xC06F1000},
        {"draw 200 short", kDraw200, true, 0, 255, 0, 0, 0, 0},
        {"draw 350", kDraw350, false, 0, 1024, 256, 12 + 124 + 2, 136, 0xC0761000},
        {"draw 350 Neo", kDraw350, true, 0, 256, 256, 12 + 134 + 2, 146, 0xC06C1000},
        {"dispatch", kDispatch, false, 0, 256, 256, 18, 16, 0xC0EE1000},
        {"dispatch Neo", kDispatch, true, 0, 257, 256, 24, 22, 0xC0E81000},
        {"dispatch short", kDispatch, false, 0, 255, 0, 0, 0, 0},
        {"context", kContext, false, 0, 32, 32, 15, 13, 0xC0111000},
        {"context Neo", kContext, true, 0, 32, 32, 19, 17, 0xC00D1000},
        {"context, one more", kContext, false, 0, 33, 0, 0, 0, 0},
        {"context, one fewer", kContext, false, 0, 31, 0, 0, 0, 0},
        {"context 400", kContext400, false, 0, 256, 256, 98, 96, 0xC09E1000},
        {"context 400 Neo", kContext400, true, 0, 256, 256, 102, 100, 0xC09A1000},
        {"context 400, one more", kContext400, false, 0, 257, 0, 0, 0, 0},
        {"context 400, 32", kContext400, false, 0, 32, 0, 0, 0, 0},
        {"internal, old SDK", kInternal, false, 0x03FFFFFF, 32, 32, 15, 13, 0xC0111000},
        {"internal, old SDK, 256", kInternal, false, 0x03FFFFFF, 256, 0, 0, 0, 0},
        {"internal, SDK 4", kInternal, false, 0x04000000, 256, 256, 98, 96, 0xC09E1000},
        {"internal, SDK 4 Neo", kInternal, true, 0x04500001, 256, 256, 102, 100, 0xC09A1000},
        {"internal, SDK 4, 32", kInternal, false, 0x04000000, 32, 0, 0, 0, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for every row, since a mode or version left by the row before would select
        // other words.
        set_neo_mode(c.neo);
        G::SetGameSdkVersionForTesting(c.sdk_version);
        const WriteFn fn = Lookup<WriteFn>(c.import_name);
        ASSERT_NE(fn, nullptr);
        // The 16 spare dwords make a write past the given size visible, and keep the buffer from
        // being empty when the size is 0.
        std::vector<uint32_t> buffer(c.size + 16, kUntouched);
        EXPECT_EQ(fn(buffer.data(), c.size), c.result);
        if (c.result == 0) {
            // A refusal must leave the whole buffer alone, with no partly written block in front.
            for (const uint32_t w : buffer) {
                ASSERT_EQ(w, kUntouched);
            }
            continue;
        }
        for (size_t i = 0; i < c.written; ++i) {
            ASSERT_NE(buffer[i], kUntouched) << i;
        }
        // Covers the payload of the closing NOP as well: the export skips over it and leaves there
        // whatever the caller had.
        for (size_t i = c.written; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], kUntouched) << i;
        }
        EXPECT_EQ(buffer[c.nop_at], c.nop_header);
        EXPECT_EQ(buffer[c.nop_at + 1], 0u);
        // The closing NOP reaches exactly to the block's end.
        EXPECT_EQ(c.nop_at + PM4Type3Header{c.nop_header}.PacketDwords(), c.result);
    }
}

TEST_F(GnmDefaultStateExports, HardwareStateIsThePreambleAndTheChosenBody) {
    struct Case {
        const char* import_name;
        bool neo;
        std::vector<uint32_t> body;
    };
    // The bodies differ in length, so they are copied into vectors to fit one case type.
    auto v = [](std::span<const uint32_t> s) { return std::vector<uint32_t>(s.begin(), s.end()); };
    // The first row turns Neo on and still expects the plain body: this oldest draw export does
    // not follow the mode, while the 200 and 350 ones do.
    const Case cases[] = {
        {"Idffwf3yh8s#libSceGnmDriver", true, v(G::DefaultHwStateBody)},
        {"QhnyReteJ1M#libSceGnmDriver", false, v(G::DefaultHwStateBody175)},
        {"0H2vBYbTLHI#libSceGnmDriver", false, v(G::DefaultHwStateBody200)},
        {"0H2vBYbTLHI#libSceGnmDriver", true, v(G::DefaultHwStateBody200Neo)},
        {"yb2cRhagD1I#libSceGnmDriver", false, v(G::DefaultHwStateBody350)},
        {"yb2cRhagD1I#libSceGnmDriver", true, v(G::DefaultHwStateBody350Neo)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.import_name) + (c.neo ? " Neo" : ""));
        set_neo_mode(c.neo);
        std::vector<uint32_t> buffer(256, kUntouched);
        ASSERT_EQ(Lookup<WriteFn>(c.import_name)(buffer.data(), 256), 256u);
        EXPECT_TRUE(std::equal(G::DefaultStatePreamble.begin(), G::DefaultStatePreamble.end(),
                               buffer.begin()));
        // The body starts at index 12, directly behind the preamble compared above. Together the
        // two comparisons cover everything in front of the closing NOP.
        EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), buffer.begin() + 12));
    }
}

TEST_F(GnmDefaultStateExports, InternalSizeFollowsTheSdkVersion) {
    const SizeFn size = Lookup<SizeFn>("jajhf-Gi3AI#libSceGnmDriverCompat");
    ASSERT_NE(size, nullptr);
    // The two middle versions are neighbours, so they pin the switch from 32 to 256 dwords to
    // exactly 0x04000000.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 32}, {0x03FFFFFF, 32}, {0x04000000, 256}, {0x09000000, 256}};
    // The function is looked up once and called under each version, so it has to consult the
    // version at every call.
    for (const auto& [sdk, expected] : cases) {
        G::SetGameSdkVersionForTesting(sdk);
        EXPECT_EQ(size(), expected) << std::hex << sdk;
    }
}

TEST_F(GnmDefaultStateExports, NullBufferIsRefused) {
    const char* writers[] = {"Idffwf3yh8s#libSceGnmDriver", "nF6bFRUBRAU#libSceGnmDriver",
                             "8lH54sfjfmU#libSceGnmDriver", "im2ZuItabu4#libSceGnmDriver"};
    // Paired with the writers by index. Each is a size that writer accepts, so the null pointer is
    // the only reason left to refuse.
    const uint32_t sizes[] = {256, 256, 32, 256};
    for (size_t i = 0; i < std::size(writers); ++i) {
        EXPECT_EQ(Lookup<WriteFn>(writers[i])(nullptr, sizes[i]), 0u) << writers[i];
    }
}

} // namespace
