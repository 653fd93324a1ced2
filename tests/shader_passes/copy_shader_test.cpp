// The copy-shader parse over llvm-mc-14 copy shaders: the ring offset of every exported
// component, the parameter count, the spacing and the load count; the stops as a table.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/copy_shader.h"
#include "tests/shader_passes/pass_fixture.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using CopyMap = std::map<uint32_t, std::pair<Attribute, uint32_t>>;

struct CopyShaderCase {
    const char* program;
    CopyMap map;
    uint32_t attribute_count;
    uint32_t attribute_spacing;
    uint32_t dwords_per_vertex;
};

const CopyShaderCase kCopyShaders[] = {
    // Four loads at 0, 256, 512, 768 through a register holding 0, exported to POS0.
    {"copy_position_four",
     {{0, {Attribute::Position0, 0}},
      {256, {Attribute::Position0, 1}},
      {512, {Attribute::Position0, 2}},
      {768, {Attribute::Position0, 3}}},
     0, 4, 4},
    // Offsets from s_movk + s_addk (1280), s_lshl (256), s_bfm through a register move (3072),
    // an inline 64; PARAM2 is the highest target: 3 parameters. v9 was never loaded and v70
    // lies past the offset table: neither is mapped. Key 0 was exported four times: the last
    // export (PARAM1 x) keeps it.
    {"copy_params",
     {{0, {Attribute::Param1, 0}},
      {256, {Attribute::Param0, 0}},
      {1280, {Attribute::Param0, 2}},
      {2112, {Attribute::Param2, 3}},
      {3076, {Attribute::Param2, 0}}},
     3, 4, 5},
    // One mapped offset: no spacing.
    {"copy_one_load", {{0, {Attribute::Position0, 3}}}, 0, 0, 1},
    // The geometry draw's: the position then a colour, eight dwords 256 bytes apart.
    {"copy_position_param",
     {{0, {Attribute::Position0, 0}},
      {256, {Attribute::Position0, 1}},
      {512, {Attribute::Position0, 2}},
      {768, {Attribute::Position0, 3}},
      {1024, {Attribute::Param0, 0}},
      {1280, {Attribute::Param0, 1}},
      {1536, {Attribute::Param0, 2}},
      {1792, {Attribute::Param0, 3}}},
     1, 4, 8},
};

TEST(CopyShader, AssembledCopyShadersGiveTheirRingLayout) {
    for (const CopyShaderCase& c : kCopyShaders) {
        SCOPED_TRACE(c.program);
        const std::vector<uint32_t> code = ReadCorpus(c.program);
        ASSERT_FALSE(code.empty());
        const CopyShaderLayout layout = ParseCopyShader(code);
        EXPECT_EQ(layout.attribute_map, c.map);
        EXPECT_EQ(layout.attribute_count, c.attribute_count);
        EXPECT_EQ(layout.attribute_spacing, c.attribute_spacing);
        EXPECT_EQ(layout.dwords_per_vertex, c.dwords_per_vertex);
    }
}

// Code that is cut short or damaged after a good start: an EXP whose registers reach 255 only
// skips them, and a reserved target (16-31) above the positions leaves the count at 0.
TEST(CopyShader, HighRegistersAndReservedTargetsAreLeftOut) {
    std::vector<uint32_t> code = ReadCorpus("copy_position_four");
    ASSERT_GE(code.size(), 4u);
    // exp pos0 v255, v255, v255, v255 ; exp target 20 (reserved) v4, v5, v6, v7
    code.insert(code.end() - 1, {0xF80000CF, 0xFFFFFFFF, 0xF800014F, 0x07060504});
    const CopyShaderLayout layout = ParseCopyShader(code);
    EXPECT_EQ(layout.attribute_map.size(), 4u);
    EXPECT_EQ(layout.attribute_map.at(0), std::make_pair(static_cast<Attribute>(20), 0u));
    EXPECT_EQ(layout.attribute_count, 0u);
}

struct CopyShaderStop {
    const char* program;
    const char* message;
};

TEST(CopyShaderDeathTest, CodeItCannotFollowStopsWithItsReason) {
    const CopyShaderStop kStops[] = {
        {"copy_stop_first_word", "First instruction is not s_mov_b32 vcc_hi, #imm"},
        {"copy_stop_high_vgpr", "offsets array for geometry shaders is too short"},
        {"copy_stop_shift_register", "Assertion Failed!"},
        {"copy_stop_unknown_soffset", "Assertion Failed!"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const CopyShaderStop& stop : kStops) {
        SCOPED_TRACE(stop.program);
        const std::vector<uint32_t> code = ReadCorpus(stop.program);
        ASSERT_FALSE(code.empty());
        EXPECT_EXIT(ParseCopyShader(code), testing::ExitedWithCode(23), stop.message);
    }
    EXPECT_EXIT(ParseCopyShader({}), testing::ExitedWithCode(23),
                "First instruction is not s_mov_b32 vcc_hi");
}

} // namespace
} // namespace Shader::Test
