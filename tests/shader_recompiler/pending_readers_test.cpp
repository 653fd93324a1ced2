// The backend's flags derived from the attribute sets.
#include <gtest/gtest.h>
#include "shader_recompiler/info.h"

namespace {

using namespace Shader;

// Sets single entries in the loads and stores sets and checks the flags derived from them: loading
// WorkgroupIndex raises its flag, while the multi-viewport flag needs a store to ViewportIndex,
// not a load.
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
