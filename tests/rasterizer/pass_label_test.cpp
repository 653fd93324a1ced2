// The pass description text, the label key, marker labels and colours, and the draw pipe's
// verification interval.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer/command_log.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass_label.h"

namespace pass_label_test {
namespace {

using Formats = std::vector<std::optional<vk::Format>>;

// Compares whole strings, so spacing counts: each colour format is followed by a space, which is
// why an empty list prints as "[]" and a filled one ends in " ]". A missing format prints as "-",
// and both hashes are zero-padded to 16 lowercase hex digits. The value 200 has no name in the
// enum, so it comes out in hex as c8.
TEST(PassLabel, DescriptionTable) {
    struct Case {
        uint32_t width, height;
        Formats colors;
        std::optional<vk::Format> depth;
        uint64_t vs, ps;
        const char* text;
    };
    const Case cases[] = {
        {1920, 1080, {}, vk::Format::eD32SfloatS8Uint, 0x1234, 0xABCDEF,
         "pass 1920x1080 [] depth D32SfloatS8Uint vs 0000000000001234 ps 0000000000abcdef"},
        {64, 32, {vk::Format::eR8G8B8A8Unorm, vk::Format::eB10G11R11UfloatPack32}, std::nullopt,
         0xFEDCBA9876543210, 1,
         "pass 64x32 [R8G8B8A8Unorm B10G11R11UfloatPack32 ] depth - vs fedcba9876543210 ps "
         "0000000000000001"},
        {8, 8, {std::nullopt, vk::Format::eAstc4x4SrgbBlock}, vk::Format::eD16Unorm, 7, 0,
         "pass 8x8 [- Astc4x4SrgbBlock ] depth D16Unorm vs 0000000000000007 ps 0000000000000000"},
        {65535, 1, {static_cast<vk::Format>(200)}, std::nullopt, 0, 0,
         "pass 65535x1 [invalid ( c8 ) ] depth - vs 0000000000000000 ps 0000000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DescribePassText(c.width, c.height, c.colors, c.depth, c.vs, c.ps),
                  c.text);
    }
}

TEST(PassLabel, KeySeesEveryField) {
    Vulkan::PassKey base;
    // Two 32-bit halves, 64 low and 32 high. The first changed copy swaps them, so a key that
    // mixed the halves symmetrically would fail.
    base.extent = 64 | (uint64_t{32} << 32);
    base.vs_hash = 1;
    // With one added, even a format whose enum value is 0 fills the slot with something other than
    // 0.
    base.color_formats[0] = static_cast<uint64_t>(vk::Format::eR8G8B8A8Unorm) + 1;
    const uint64_t key = Vulkan::PassLabelKey(base);
    // Equal input must give an equal key; otherwise the inequality checks below would pass for a
    // key that merely varies from call to call.
    EXPECT_EQ(Vulkan::PassLabelKey(base), key);
    std::vector<Vulkan::PassKey> changed(5, base);
    changed[0].extent = 32 | (uint64_t{64} << 32);
    changed[1].vs_hash = 2;
    changed[2].ps_hash = 1;
    changed[3].depth_format = static_cast<uint64_t>(vk::Format::eD32Sfloat);
    changed[4].color_formats[7] = 1;
    for (size_t i = 0; i < changed.size(); ++i) {
        EXPECT_NE(Vulkan::PassLabelKey(changed[i]), key) << i;
    }
}

TEST(MarkerLabel, ColourAndTextTable) {
    struct Case {
        std::string label;
        uint32_t argb;
        const char* issued;
    };
    // Colours are packed as alpha, red, green, blue from the top byte down but issued as red,
    // green, blue, alpha: 0x00FF8000 gives 1, 128/255, 0, 0. The explicit length of 8 keeps the
    // null inside the string, and the issued text ends there.
    const Case cases[] = {
        {"frame", 0x80FF0000, "label 1000128002 \"frame\" 1 0 0 0.5019608"},
        {"opaque blue", 0xFF0000FF, "label 1000128002 \"opaque blue\" 0 0 1 1"},
        {std::string("cut\0here", 8), 0x00000000, "label 1000128002 \"cut\" 0 0 0 0"},
        {"", 0x00FF8000, "label 1000128002 \"\" 1 0.5019608 0 0"},
    };
    for (const Case& c : cases) {
        // The log is shared between cases, and the comparison below expects exactly one call.
        CommandLog::Calls().clear();
        Vulkan::InsertMarkerLabel(CommandLog::FakeCommandBuffer(), c.label, c.argb,
                                  CommandLog::Dispatcher());
        EXPECT_EQ(CommandLog::Calls(), std::vector<std::string>{c.issued}) << c.label;
    }
    const std::array<float, 4> colour = Vulkan::MarkerColor(0x80FF0000);
    EXPECT_EQ(colour, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 128.0f / 255.0f}));
}

TEST(PipeVerifyInterval, ReadFromTheEnvironment) {
    struct Case {
        const char* value;
        uint32_t interval;
    };
    // A null value means the variable is unset. Leading digits count, so "7x" gives 7, while "abc"
    // gives 0 just as unset does. The variable has to be read afresh on each call for the rows to
    // differ.
    for (const Case c : {Case{nullptr, 0}, Case{"25", 25}, Case{"0", 0}, Case{"7x", 7},
                         Case{"abc", 0}}) {
        if (c.value) {
            // The last argument allows overwriting; without it "25" would still be set when the
            // "0" row runs.
            setenv("DUSKREND_PIPE_VERIFY", c.value, 1);
        } else {
            unsetenv("DUSKREND_PIPE_VERIFY");
        }
        EXPECT_EQ(Vulkan::ReadPipeVerifyInterval(), c.interval) << (c.value ? c.value : "unset");
    }
    // The last row leaves "abc" set, and the environment is shared with later tests in this
    // process.
    unsetenv("DUSKREND_PIPE_VERIFY");
}

} // namespace
} // namespace pass_label_test
