// The builder's words for a large module that uses most emitters, pinned by a hash taken
// before the builder was made faster: speed work must not change one word of output.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spirv_builder/large_module.h"

namespace {

using SpirvTestModules::BuildLargeModule;
using SpirvTestModules::HashWords;

TEST(SpirvOutputStability, LargeModuleWordsAreUnchanged) {
    const std::vector<std::uint32_t> words = BuildLargeModule(300);
    EXPECT_EQ(words.size(), 139329u);
    EXPECT_EQ(HashWords(words), 0x96f65200d92b1393ull);
}

// Word arrays of finished modules are reused by the next module of the same thread: a module
// built after a larger one must carry nothing over from it.
TEST(SpirvOutputStability, ModulesAfterLargerOnesOnTheSameThreadMatchFreshOnes) {
    std::vector<std::uint32_t> fresh_small;
    std::vector<std::uint32_t> fresh_large;
    std::thread([&] {
        fresh_small = BuildLargeModule(3);
        fresh_large = BuildLargeModule(40);
    }).join();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(BuildLargeModule(40), fresh_large);
        EXPECT_EQ(BuildLargeModule(3), fresh_small);
    }
}

} // namespace
