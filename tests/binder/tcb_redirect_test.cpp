// Rewriting the guest's gs-relative TCB loads to the pseudo-TEB slot.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/binder/tcb_redirect.h"
#include "runtime/loader/boot_image.h"

namespace {

// Places nine-byte loads in a 64-byte image, runs redirect_tcb_loads over a list of segments and
// compares the result with an expected image built by hand. kLoad is the form to be found and
// Redirected the form it must become. Because the whole image is compared, a changed byte outside
// the loads fails too.
const std::vector<uint8_t> kLoad = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};

// Keeps the load's first five bytes and appends the offset low byte first: 0x14A8 becomes A8 14 00
// 00.
std::vector<uint8_t> Redirected(uint32_t offset) {
    std::vector<uint8_t> bytes(kLoad.begin(), kLoad.begin() + 5);
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    }
    return bytes;
}

TEST(TcbRedirect, RewritesWholeLoadsInsideExecutableSegmentsOnly) {
    constexpr uint32_t kSlot = 0x1480 + 8 * 5;
    // Slots are 8 bytes apart, so slot 5 is at 0x1480 + 40 = 0x14A8.
    ASSERT_EQ(teb_tls_slot_offset(5), kSlot);
    struct Case {
        const char* name;
        std::vector<size_t> loads_at;  // in a 64-byte image
        std::vector<BootSegment> segments;
        std::vector<size_t> rewritten_at;
    };
    // A load at 23 ends at 32, exactly the segment's end, and is rewritten. One at 28 would end at
    // 37, and it is left alone even though the next segment is executable too.
    const Case cases[] = {
        {"one load in code", {3}, {{0, 64, kSegmentExecute | kSegmentRead}}, {3}},
        {"data segment is left alone", {3}, {{0, 64, kSegmentRead | kSegmentWrite}}, {}},
        {"back to back", {0, 9}, {{0, 64, kSegmentExecute}}, {0, 9}},
        {"ending exactly at the segment end", {23}, {{0, 32, kSegmentExecute}}, {23}},
        {"straddling the segment end", {28}, {{0, 32, kSegmentExecute}, {32, 32, kSegmentExecute}}, {}},
        {"segment shorter than a load", {0}, {{0, 8, kSegmentExecute}}, {}},
        {"second segment", {40}, {{0, 32, kSegmentRead}, {32, 32, kSegmentExecute}}, {40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler byte does not occur in kLoad, so it cannot complete a load by chance.
        std::vector<uint8_t> image(64, 0x90);
        for (size_t at : c.loads_at) {
            std::memcpy(image.data() + at, kLoad.data(), kLoad.size());
        }
        // Copied after the loads are placed, so a load missing from rewritten_at is expected to
        // stay as it was.
        std::vector<uint8_t> expected = image;
        for (size_t at : c.rewritten_at) {
            const std::vector<uint8_t> load = Redirected(kSlot);
            std::memcpy(expected.data() + at, load.data(), load.size());
        }
        EXPECT_EQ(redirect_tcb_loads(image.data(), c.segments, kSlot), c.rewritten_at.size());
        EXPECT_EQ(image, expected);
    }
}

} // namespace
