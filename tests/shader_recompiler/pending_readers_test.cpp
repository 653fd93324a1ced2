// The seam that stands in for the fetch-shader parser, and the backend's flags derived from the
// attribute sets.
#include <array>
#include <gtest/gtest.h>
#include "shader_recompiler/info.h"
#include "shader_recompiler/pending_fetch_shader.h"

namespace {

using namespace Shader;

TEST(PendingFetchShader, NoFetchShaderNoDescription) {
    Info info;
    EXPECT_FALSE(ParseFetchShader(info));
    info.has_fetch_shader = true;
    EXPECT_EXIT(ParseFetchShader(info), testing::ExitedWithCode(23),
                "The fetch-shader parser is not built yet");
}

TEST(PendingFetchShader, VertexBufferDescriptorsFromUserDataOrTheirTable) {
    std::array<uint32_t, 8> table{};
    table[4] = 0x11;
    table[7] = 0x44;
    std::array<uint32_t, 16> user_data{};
    user_data[12] = 0xA;
    user_data[15] = 0xD;
    const auto address = reinterpret_cast<uint64_t>(table.data());
    user_data[2] = static_cast<uint32_t>(address);
    user_data[3] = static_cast<uint32_t>(address >> 32);
    Info info;
    info.user_data = user_data;

    FetchAttribute in_user_data;
    in_user_data.sgpr_base = kFetchSharpInUserData;
    in_user_data.dword_offset = 12;
    EXPECT_EQ(GetSharp(in_user_data, info), (std::array<uint32_t, 4>{0xA, 0, 0, 0xD}));

    FetchAttribute in_table;
    in_table.sgpr_base = 2;
    in_table.dword_offset = 4;
    EXPECT_EQ(GetSharp(in_table, info), (std::array<uint32_t, 4>{0x11, 0, 0, 0x44}));

    // Register numbers come from guest code: a descriptor past the user data stops.
    in_user_data.dword_offset = 13;
    EXPECT_EXIT(GetSharp(in_user_data, info), testing::ExitedWithCode(23), "Assertion Failed!");
    in_table.sgpr_base = 15;
    EXPECT_EXIT(GetSharp(in_table, info), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(ShaderInfo, BackendFlagsFollowTheAttributeSets) {
    Info info;
    EXPECT_FALSE(info.uses_workgroup_index());
    EXPECT_FALSE(info.uses_multi_viewport());
    info.loads[static_cast<size_t>(IR::Attribute::WorkgroupIndex)] = 1;
    info.loads[static_cast<size_t>(IR::Attribute::ViewportIndex)] = 1; // read, not chosen
    EXPECT_TRUE(info.uses_workgroup_index());
    EXPECT_FALSE(info.uses_multi_viewport());
    info.stores[static_cast<size_t>(IR::Attribute::ViewportIndex)] = 1;
    EXPECT_TRUE(info.uses_multi_viewport());
}

} // namespace
