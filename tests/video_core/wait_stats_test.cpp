/*
 * Records more wait sites than the table has entries and checks how calls and times add up in each
 * entry.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace {

TEST(WaitSites, DistinctSitesTakeEntriesInOrderAndTheRestShareTheLast) {
    Vulkan::ResetWaitSites();
    // Texts that live as long as the table holds views of them.
    static std::vector<std::string> names;
    names.clear();
    // All names exist before the first is recorded, since push_back can move the strings and leave
    // earlier views dangling.
    for (int i = 0; i < 70; ++i) {
        names.push_back("site" + std::to_string(i) + ".cpp");
    }
    for (int i = 0; i < 70; ++i) {
        Vulkan::RecordWaitSite(names[i], 10, 5, 100 + i);
    }
    // A site seen before is counted in its own entry again.
    Vulkan::RecordWaitSite(names[0], 10, 1, 1000);
    const auto sites = Vulkan::SnapshotWaitSites();
    struct Case {
        size_t entry;
        const char* site;
        uint32_t line;
        uint32_t calls;
        uint64_t submit_ns;
        uint64_t wait_ns;
        uint64_t longest_ns;
    };
    // Entry 0 adds both calls of site 0: 5 + 1 = 6 and 100 + 1000 = 1100. Entry 63 collects sites
    // 63 to 69, so 7 x 5 = 35.
    const Case cases[] = {
        {0, "site0.cpp", 10, 2, 6, 1100, 1000},
        {62, "site62.cpp", 10, 1, 5, 162, 162},
        {63, "other wait sites", 0, 7, 35, 163 + 164 + 165 + 166 + 167 + 168 + 169, 169},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const Vulkan::WaitSite& site = sites[c.entry];
        EXPECT_EQ(site.site, c.site);
        EXPECT_EQ(site.line, c.line);
        EXPECT_EQ(site.calls, c.calls);
        EXPECT_EQ(site.submit_ns, c.submit_ns);
        EXPECT_EQ(site.wait_ns, c.wait_ns);
        EXPECT_EQ(site.longest_wait_ns, c.longest_ns);
    }
    // Leaves the table empty for other tests in the same process.
    Vulkan::ResetWaitSites();
}

} // namespace
