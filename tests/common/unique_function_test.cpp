/*
 * Checks a holder for one callable that may be move-only: who owns the callable's state, when that
 * state is destroyed, and how arguments and results pass through. Tracked keeps a live count, so a
 * leak or a second destruction shows as a wrong number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/unique_function.h"

namespace {

// Counts how many live copies of its state exist.
struct Tracked {
    explicit Tracked(int* live_) : live{live_} {
        ++*live;
    }
    // Takes over the other's count instead of adding to it. The source is left with null and its
    // destructor subtracts nothing, so live stays 1 through the moves below.
    Tracked(Tracked&& other) noexcept : live{std::exchange(other.live, nullptr)} {}
    Tracked(const Tracked&) = delete;
    ~Tracked() {
        if (live) {
            --*live;
        }
    }
    int* live;
};

TEST(UniqueFunction, HoldsMoveOnlyStateAndDestroysItOnce) {
    int live = 0;
    {
        auto value = std::make_unique<int>(41);
        Common::UniqueFunction<int> function{
            [value = std::move(value), state = Tracked{&live}] { return *value + 1; }};
        EXPECT_EQ(live, 1);
        ASSERT_TRUE(function);
        EXPECT_EQ(function(), 42);

        Common::UniqueFunction<int> moved = std::move(function);
        EXPECT_FALSE(function); // NOLINT: the moved-from state is defined
        EXPECT_EQ(moved(), 42);
        EXPECT_EQ(live, 1);

        // Assigning over a holder destroys what it held.
        moved = [] { return 7; };
        EXPECT_EQ(live, 0);
        EXPECT_EQ(moved(), 7);
    }
    EXPECT_EQ(live, 0);
}

TEST(UniqueFunction, PassesArgumentsThrough) {
    struct SubmitInfo {
        std::vector<int> waits;
    };
    // The counter lives inside the held lambda, so it survives from call to call and the two calls
    // push 1 and 2.
    Common::UniqueFunction<void, SubmitInfo&> on_submit{
        [count = 0](SubmitInfo& info) mutable { info.waits.push_back(++count); }};
    SubmitInfo info;
    on_submit(info);
    on_submit(info);
    EXPECT_EQ(info.waits, (std::vector<int>{1, 2}));

    // unique_ptr cannot be copied, so this compiles only if argument and result are moved through.
    Common::UniqueFunction<std::unique_ptr<int>, std::unique_ptr<int>> pass{
        [](std::unique_ptr<int> p) { return p; }};
    EXPECT_EQ(*pass(std::make_unique<int>(5)), 5);

    // A callable with a result may fill a slot without one.
    Common::UniqueFunction<void> discard{[] { return 3; }};
    discard();

    Common::UniqueFunction<void> empty;
    EXPECT_FALSE(empty);
    empty = nullptr;
    EXPECT_FALSE(empty);
}

} // namespace
