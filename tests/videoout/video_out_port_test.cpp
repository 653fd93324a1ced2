// Display-buffer registration on the port: the checks in their order with their codes and
// lines, what a registration changes, and what unregistering keeps.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/videoout/video_out_port.h"

namespace {

using namespace Libraries::VideoOut;
using testing::HasSubstr;

// An attribute that passes every check: the reserved fields and the aspect ratio are zero, the
// tiling mode is a known one, and the pitch equals the width, the smallest pitch accepted. A test
// changes single fields of it, so a refusal can be put down to the field it changed.
BufferAttribute Attribute(uint32_t width = 1280, uint32_t height = 720) {
    return BufferAttribute{.pixel_format = kPixelFormatA8B8G8R8Srgb,
                           .tiling_mode = kTilingModeLinear,
                           .aspect_ratio = 0,
                           .width = width,
                           .height = height,
                           .pitch_in_pixel = width,
                           .option = 0,
                           .reserved0 = 0,
                           .reserved1 = 0};
}

// A fresh port with a record of what registering did. The announced list grows over all calls on
// the same object, while the log is replaced by each call, so a test must read the log before it
// registers again.
struct Registration {
    VideoOutPort port;
    std::vector<std::pair<uint32_t, uint64_t>> announced;  // width, address
    std::string log;

    // The count is passed on as given and is not taken from the vector, so a test can ask for a
    // negative or too large one. For a call that should succeed, the vector must hold at least
    // that many addresses. Standard error is kept in the log, standard output is dropped.
    int32_t Register(int32_t start, std::vector<uint64_t> addresses, int32_t count,
                     const BufferAttribute& attribute) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The callback notes the width from the group it is given, which shows that the group
        // already carries the new attribute when an address is announced.
        const int32_t result = RegisterBuffers(
            port, start, addresses.data(), count, attribute,
            [this](const BufferAttributeGroup& group, uint64_t address) {
                announced.emplace_back(group.attrib.width, address);
            });
        testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        return result;
    }
};

// Addresses 0x400000 apart: a first of 0x100000000 and a count of 2 give 0x100000000 and
// 0x100400000. The cast keeps the product out of int, which would overflow from i = 512. A count
// of zero or less gives an empty list.
std::vector<uint64_t> Addresses(uint64_t first, int count) {
    std::vector<uint64_t> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(first + uint64_t(i) * 0x400000);
    }
    return out;
}

TEST(VideoOutRegistration, RangeChecks) {
    // Start plus count may reach 16 but not pass it: 16 + 0 is accepted, 10 + 7 = 17 is not.
    // Negative values are refused on their own, even where the sum would fit, as with -1 + 2.
    const struct {
        const char* name;
        int32_t start, count;
        int32_t result;
        const char* line;
    } rows[] = {
        {"no buffers", 0, 0, 0, nullptr},
        {"sixteen", 0, 16, 0, nullptr},
        {"16 + 0", 16, 0, 0, nullptr},
        {"10 + 7", 10, 7, kErrorInvalidValue,
         "Attempted to register too many buffers startIndex = 10, bufferNum = 7"},
        {"17 buffers", 0, 17, kErrorInvalidValue, "Attempted to register too many buffers"},
        {"start 17", 17, 0, kErrorInvalidValue, "Attempted to register too many buffers"},
        {"negative count", 0, -1, kErrorInvalidValue, "bufferNum = -1"},
        {"negative start", -1, 2, kErrorInvalidValue, "startIndex = -1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Registration r;
        const int32_t result =
            r.Register(row.start, Addresses(0x100000000, std::max(row.count, 0)), row.count,
                       Attribute());
        EXPECT_EQ(result, row.result);
        if (row.line) {
            EXPECT_THAT(r.log, HasSubstr(row.line));
            EXPECT_FALSE(r.port.groups[0].occupied);
        } else {
            // A registration without buffers still takes up a group, so the group is occupied in
            // the accepted rows with a count of 0 too, and nothing is announced for them.
            EXPECT_TRUE(r.port.groups[0].occupied);
            EXPECT_EQ(r.announced.size(), size_t(row.count));
        }
    }
}

TEST(VideoOutRegistration, AttributeChecksInTheirOrder) {
    // Gives a changed copy of the valid attribute, so each row states only what differs from it.
    auto with = [](auto change) {
        BufferAttribute a = Attribute();
        change(a);
        return a;
    };
    // Rows with two faults fix the order of the checks: reserved fields, aspect ratio, pitch,
    // tiling mode. With pitch 1000 and tiling mode 5, for example, the pitch error must be the one
    // returned.
    const struct {
        const char* name;
        BufferAttribute attribute;
        int32_t result;
        const char* line;
    } rows[] = {
        // Every field wrong: the reserved members are checked first.
        {"all wrong", with([](BufferAttribute& a) {
             a.reserved1 = 1, a.aspect_ratio = 1, a.pitch_in_pixel = 1, a.tiling_mode = 2;
         }),
         kErrorInvalidValue, "Invalid reserved members"},
        {"reserved u32", with([](BufferAttribute& a) { a.reserved0 = 3; }), kErrorInvalidValue,
         "Invalid reserved members"},
        {"aspect then pitch", with([](BufferAttribute& a) {
             a.aspect_ratio = 2, a.pitch_in_pixel = 1;
         }),
         kErrorInvalidAspectRatio, "Invalid aspect ratio = 2"},
        {"pitch then tiling", with([](BufferAttribute& a) {
             a.pitch_in_pixel = 1000, a.tiling_mode = 5;
         }),
         kErrorInvalidPitch, "Buffer width 1280 is larger than pitch 1000"},
        {"tiling", with([](BufferAttribute& a) { a.tiling_mode = 2; }), kErrorInvalidTilingMode,
         "Invalid tilingMode = 2"},
        {"tiled is fine", with([](BufferAttribute& a) { a.tiling_mode = 0; }), 0, nullptr},
        {"wider pitch is fine", with([](BufferAttribute& a) { a.pitch_in_pixel = 1536; }), 0,
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Registration r;
        EXPECT_EQ(r.Register(0, Addresses(0x100000000, 2), 2, row.attribute), row.result);
        if (row.line) {
            EXPECT_THAT(r.log, HasSubstr(row.line));
            // The attribute is checked before anything is stored: after a refusal the first slot
            // is still free and no address was announced.
            EXPECT_EQ(r.port.buffer_slots[0].group_index, -1);
            EXPECT_TRUE(r.announced.empty());
        }
        BufferAttribute changed = row.attribute;
        // The same rows go through ChangeBufferAttribute, which must return the same codes. The
        // second port has a valid group 0 without buffers, so the group index gives no reason for
        // a refusal.
        Registration base;
        ASSERT_EQ(base.Register(0, {}, 0, Attribute()), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ChangeBufferAttribute(base.port, 0, changed), row.result);
        testing::internal::GetCapturedStderr();
    }
}

TEST(VideoOutRegistration, GroupsSlotsAndUnregistering) {
    Registration r;
    EXPECT_EQ(r.Register(0, Addresses(0x100000000, 2), 2, Attribute()), 0);
    EXPECT_EQ(r.port.buffer_slots[1].group_index, 0);
    EXPECT_EQ(r.port.buffer_slots[1].address_left, 0x100400000u);
    EXPECT_EQ(r.port.buffer_slots[2].group_index, -1);
    EXPECT_THAT(r.announced, testing::ElementsAre(std::pair<uint32_t, uint64_t>{1280, 0x100000000},
                                                  std::pair<uint32_t, uint64_t>{1280, 0x100400000}));

    // Over a slot in use: refused, and nothing changes.
    r.port.buffer_labels[3] = 1;
    // Covers slots 1 to 3, of which only slot 1 is taken. The checks below show that the free
    // slots 2 and 3 were not claimed or reset before the refusal, so the whole range is checked
    // first.
    EXPECT_EQ(r.Register(1, Addresses(0x200000000, 3), 3, Attribute(640, 360)), kErrorSlotOccupied);
    EXPECT_TRUE(r.log.empty());
    EXPECT_FALSE(r.port.groups[1].occupied);
    EXPECT_EQ(r.port.buffer_slots[2].group_index, -1);
    EXPECT_EQ(r.port.buffer_labels[3], 1u);

    // Registration resets the labels of its slots.
    EXPECT_EQ(r.Register(2, Addresses(0x200000000, 2), 2, Attribute(640, 360)), 1);
    // The label was set to 1 above and survived the refused call; only the accepted registration
    // of slots 2 and 3 clears it.
    EXPECT_EQ(r.port.buffer_labels[3], 0u);
    // Two registrations without buffers use up groups 2 and 3. Both may start at slot 4, because
    // neither claims it.
    EXPECT_EQ(r.Register(4, {}, 0, Attribute()), 2);
    EXPECT_EQ(r.Register(4, {}, 0, Attribute()), 3);
    // A fifth group: refused before any other check.
    EXPECT_EQ(r.Register(20, {}, -5, BufferAttribute{.reserved1 = 9}), kErrorNoEmptySlot);
    EXPECT_TRUE(r.log.empty());

    // Unregistering frees the slots of the group and keeps their addresses.
    EXPECT_EQ(UnregisterBuffers(r.port, 0), 0);
    EXPECT_FALSE(r.port.groups[0].occupied);
    EXPECT_EQ(r.port.buffer_slots[0].group_index, -1);
    // Only the group index says whether a slot is in use. The address of a freed slot is an old
    // value and must not be taken as a sign of a buffer.
    EXPECT_EQ(r.port.buffer_slots[0].address_left, 0x100000000u);
    EXPECT_EQ(r.port.buffer_slots[2].group_index, 1);
    // Index 0 is handed out again, as groups 1 to 3 are still occupied, and the old address gives
    // way to the new one.
    EXPECT_EQ(r.Register(0, Addresses(0x300000000, 2), 2, Attribute()), 0);
    EXPECT_EQ(r.port.buffer_slots[0].address_left, 0x300000000u);

    // Valid group indexes are 0 to 3, so these lie just below, just above and well above the
    // range. Both calls write into one captured text, so the check needs the line from at least
    // one of them.
    for (int32_t bad : {-1, 4, 9}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(UnregisterBuffers(r.port, bad), kErrorInvalidValue);
        EXPECT_EQ(ChangeBufferAttribute(r.port, bad, Attribute()), kErrorInvalidValue);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("Invalid attribute index " + std::to_string(bad)));
    }
    EXPECT_EQ(UnregisterBuffers(r.port, 0), 0);
    testing::internal::CaptureStderr();
    // An index within the range is refused with the same code when its group is not occupied, so
    // unregistering twice is an error.
    EXPECT_EQ(UnregisterBuffers(r.port, 0), kErrorInvalidValue);
    EXPECT_EQ(ChangeBufferAttribute(r.port, 0, Attribute()), kErrorInvalidValue);
    testing::internal::GetCapturedStderr();

    // A new attribute reaches the group; its slots stay.
    EXPECT_EQ(ChangeBufferAttribute(r.port, 1, Attribute(1920, 1080)), 0);
    EXPECT_EQ(r.port.groups[1].attrib.width, 1920u);
    EXPECT_EQ(r.port.buffer_slots[3].group_index, 1);
}

TEST(VideoOutRegistration, PixelFormatNames) {
    const std::pair<uint32_t, const char*> rows[] = {
        {0x80000000, "A8R8G8B8Srgb"},        {0x80002200, "A8B8G8R8Srgb"},
        {0x88000000, "A2R10G10B10Srgb"},     {0x88060000, "A2R10G10B10"},
        {0x88740000, "A2R10G10B10Bt2020Pq"}, {0xC1060000, "A16R16G16B16Float"},
    };
    // The names are compared by content for each known code; an unknown code does not return a
    // name but ends the process, as the next test shows.
    for (const auto& [code, name] : rows) {
        EXPECT_EQ(GetPixelFormatString(code), name);
    }
}

TEST(VideoOutRegistrationDeathTest, AnUnknownPixelFormatStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Uses a bare port instead of Registration, whose Register captures standard error; the death
    // check has to find the message there itself.
    VideoOutPort port;
    BufferAttribute attribute = Attribute();
    attribute.pixel_format = 0x12345678;
    const uint64_t address = 0x100000000;
    // Requires exit code 23 as well as the message, so another kind of crash does not pass. The
    // message prints the format in decimal: 0x12345678 is 305419896.
    EXPECT_EXIT(RegisterBuffers(port, 0, &address, 1, attribute, nullptr),
                testing::ExitedWithCode(23), "Unknown pixel format 305419896");
}

} // namespace
