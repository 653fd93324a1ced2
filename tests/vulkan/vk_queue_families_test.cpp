/*
 * Feeds made-up queue family lists to the function that picks one family for graphics and one for
 * sparse binding, so no device is needed. Each row gives either the expected pair of indices or
 * the message logged when no pair can be chosen.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_queue_families.h"

namespace {

using Q = vk::QueueFlagBits;

// Builds a family with only the two fields the cases vary; the rest stay zero.
vk::QueueFamilyProperties Family(vk::QueueFlags flags, uint32_t count = 1) {
    vk::QueueFamilyProperties family{};
    family.queueFlags = flags;
    family.queueCount = count;
    return family;
}

struct FamilyCase {
    const char* name;
    std::vector<vk::QueueFamilyProperties> families;
    // Empty when the list must be refused; otherwise both numbers are indices into families.
    std::optional<Vulkan::QueueFamilyChoice> choice;
    // Null exactly in the rows that expect a choice, where the log must stay empty.
    const char* logged; // the cause of a refusal, on the GPU log
};

TEST(QueueFamilies, Choice) {
    // A family counts for sparse binding only if it has queues: with sparse families 1 (no queues)
    // and 2 (one queue), the choice is {0, 2}.
    const std::vector<FamilyCase> cases{
        {"graphics family does sparse binding",
         {Family(Q::eGraphics | Q::eCompute | Q::eTransfer | Q::eSparseBinding),
          Family(Q::eCompute | Q::eTransfer), Family(Q::eTransfer)},
         Vulkan::QueueFamilyChoice{0, 0}, nullptr},
        {"separate sparse family",
         {Family(Q::eGraphics | Q::eCompute | Q::eTransfer), Family(Q::eTransfer | Q::eSparseBinding, 2)},
         Vulkan::QueueFamilyChoice{0, 1}, nullptr},
        {"last graphics family wins",
         {Family(Q::eGraphics), Family(Q::eCompute), Family(Q::eGraphics | Q::eSparseBinding)},
         Vulkan::QueueFamilyChoice{2, 2}, nullptr},
        {"a sparse family without queues is skipped",
         {Family(Q::eGraphics), Family(Q::eSparseBinding, 0), Family(Q::eSparseBinding)},
         Vulkan::QueueFamilyChoice{0, 2}, nullptr},
        {"no sparse binding anywhere",
         {Family(Q::eGraphics | Q::eCompute), Family(Q::eSparseBinding, 0)}, std::nullopt,
         "No queue family offers sparse binding, which the buffer cache needs."},
        {"no graphics family", {Family(Q::eCompute | Q::eSparseBinding)}, std::nullopt,
         "Unable to find graphics and/or present queues."},
        {"no families", {}, std::nullopt, "Physical device reported no queues."},
    };
    for (const FamilyCase& c : cases) {
        testing::internal::CaptureStderr();
        const auto choice = Vulkan::ChooseQueueFamilies(c.families);
        const std::string log = testing::internal::GetCapturedStderr();
        // This has to be an ASSERT: the branches below dereference both optionals, or read the
        // logged text, on the strength of the two agreeing.
        ASSERT_EQ(choice.has_value(), c.choice.has_value()) << c.name;
        if (choice) {
            EXPECT_EQ(choice->graphics, c.choice->graphics) << c.name;
            EXPECT_EQ(choice->sparse, c.choice->sparse) << c.name;
            EXPECT_EQ(log, "") << c.name;
        } else {
            EXPECT_THAT(log, testing::HasSubstr(c.logged)) << c.name;
            EXPECT_THAT(log, testing::HasSubstr("<Critical>")) << c.name;
        }
    }
}

} // namespace
