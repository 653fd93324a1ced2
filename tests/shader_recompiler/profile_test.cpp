// The profile made from the host device's facts: the driver-dependent switches and the flags
// that need more than one fact.
#include <gtest/gtest.h>
#include "shader_recompiler/profile.h"

namespace {

using namespace Shader;

// Fills in a HostDeviceFacts, passes it to MakeProfile with a page-bit count and an optional
// setting string, and compares the resulting flags. Some flags copy one fact, others need two
// facts or a threshold, and the integer interpolation fix also depends on the string. A profile is
// a plain result, so changed facts need a new MakeProfile call.
TEST(ShaderProfile, DriverSwitchesAndTheInterpolatedIntegerFix) {
    struct Case {
        const char* what;
        uint32_t driver_id;
        bool barycentric;
        const char* env;
        bool is_nvidia, is_driver_28, barriers, barycentric_on_nvidia, interp_int_fix;
    };
    // Without a setting, the fix is on just for driver 4 lacking barycentrics. A setting overrides
    // that in both directions, and of the strings tried only "1" turns it on: "", "0" and "true"
    // all give off.
    const Case cases[] = {
        {"other driver", 3, false, nullptr, false, false, false, false, false},
        {"nvidia without barycentrics", 4, false, nullptr, true, false, true, false, true},
        {"nvidia with barycentrics", 4, true, nullptr, true, false, true, true, false},
        {"nvidia, fix turned off", 4, false, "0", true, false, true, false, false},
        {"nvidia, fix set empty", 4, false, "", true, false, true, false, false},
        {"other driver, fix turned on", 3, true, "1", false, false, false, false, true},
        {"other driver, 'true' is not '1'", 3, false, "true", false, false, false, false, false},
        {"driver 28", 28, true, nullptr, false, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostDeviceFacts facts;
        facts.driver_id = c.driver_id;
        facts.fragment_shader_barycentric = c.barycentric;
        const Profile p = MakeProfile(facts, 12, c.env);
        EXPECT_EQ(p.is_nvidia, c.is_nvidia);
        EXPECT_EQ(p.is_driver_28, c.is_driver_28);
        EXPECT_EQ(p.needs_workgroup_barriers, c.barriers);
        EXPECT_EQ(p.barycentric_on_nvidia, c.barycentric_on_nvidia);
        EXPECT_EQ(p.interp_int_fix, c.interp_int_fix);
        EXPECT_EQ(p.supports_fragment_barycentric, c.barycentric);
    }
}

TEST(ShaderProfile, CombinedAndDerivedFacts) {
    HostDeviceFacts facts;
    facts.max_viewport_dimensions[0] = 16384;
    facts.max_viewport_dimensions[1] = 8192;
    facts.min_storage_buffer_offset_alignment = 4;
    facts.trinary_minmax = true; // without VK_AMD_gcn_shader
    // Index 1 is the 32-bit float entry and index 2 the 64-bit one. Index 0 stays unset, so the
    // 16-bit flag below must be false.
    facts.denorm_flush_to_zero[1] = true;
    facts.signed_zero_inf_nan_preserve[2] = true;
    Profile p = MakeProfile(facts, 16, nullptr);
    // SPIR-V version 1.6, with the major number in bits 16-23 and the minor in bits 8-15.
    EXPECT_EQ(p.spirv_version, 0x10600u);
    EXPECT_EQ(p.dma_page_bits, 16u);
    EXPECT_EQ(p.max_viewport_width, 16384u);
    EXPECT_EQ(p.max_viewport_height, 8192u);
    EXPECT_FALSE(p.supports_trinary_minmax);
    EXPECT_FALSE(p.needs_buffer_offsets);
    EXPECT_TRUE(p.support_fp32_denorm_flush);
    EXPECT_FALSE(p.support_fp16_denorm_flush);
    EXPECT_TRUE(p.support_fp64_signed_zero_inf_nan_preserve);

    // The trinary fact was set all along; adding this one is what turns supports_trinary_minmax
    // on. An alignment of 16 instead of 4 likewise turns needs_buffer_offsets on.
    facts.gcn_shader = true;
    facts.min_storage_buffer_offset_alignment = 16;
    p = MakeProfile(facts, 16, nullptr);
    EXPECT_TRUE(p.supports_trinary_minmax);
    EXPECT_TRUE(p.supports_native_gcn);
    EXPECT_TRUE(p.needs_buffer_offsets);
}

// Buffer windows need the 256-byte push data; the guaranteed 128 bytes keep the offset bytes.
TEST(ShaderProfile, BufferWindowsOnlyWithRoomForThemInThePushConstants) {
    HostDeviceFacts facts;
    // 255 and 256 sit on either side of the threshold, so a limit one byte short already turns the
    // windows off.
    for (const auto& [limit, windows] : {std::pair{128u, false}, std::pair{255u, false},
                                         std::pair{256u, true}, std::pair{4096u, true}}) {
        facts.max_push_constants_size = limit;
        EXPECT_EQ(MakeProfile(facts, 12, nullptr).buffer_windows, windows) << limit;
    }
}

} // namespace
