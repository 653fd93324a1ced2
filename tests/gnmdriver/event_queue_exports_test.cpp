// The event-queue exports as the game reaches them: looked up by NID, adding GPU events to kernel
// event queues that the command processor's interrupts then trigger.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/interrupt_table.h"
#include "runtime/hle/hle_symbol.h"

namespace {

namespace G = Libraries::GnmDriver;
namespace K = Libraries::Kernel;
using Platform::InterruptId;

using AddFn = int32_t (*)(int64_t, uint64_t, void*);
using DeleteFn = int32_t (*)(int64_t, uint64_t);
using TypeFn = uint64_t (*)(const K::GuestEventRecord*);
using StampFn = uint64_t (*)(uint64_t);

// The literal does not fit a signed 32-bit integer; the cast gives the negative value that the
// exports return.
constexpr int32_t kBadHandle = static_cast<int32_t>(0x80020009);
constexpr int32_t kBadId = static_cast<int32_t>(0x80020016);

class GnmEventQueueExports : public testing::Test {
protected:
    void SetUp() override {
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
        add = Lookup<AddFn>("b0xyllnVY-I#libSceGnmDriver");
        remove = Lookup<DeleteFn>("PVT+fuoS9gU#libSceGnmDriver");
        type = Lookup<TypeFn>("UoYY0DWMC0U#libSceGnmDriver");
        stamp = Lookup<StampFn>("H7-fgvEutM0#libSceGnmDriver");
    }
    void TearDown() override {
        // Handlers live in the process-wide table: every test leaves it as it found it.
        for (const auto& queue : queues) {
            // Covers the ids that add accepts, since 65 is refused. Removing an id that was never
            // added returns 0, so the loop needs no record of what a test did. It has to run
            // before the handle is deleted, because remove fails on an unknown handle.
            for (uint64_t id = 0; id <= 64; ++id) {
                remove(queue->Handle(), id);
            }
            K::DeleteEventQueueHandle(static_cast<int32_t>(queue->Handle()));
        }
        hle_registry_reset_for_testing();
    }

    template <typename Fn>
    static Fn Lookup(const char* import_name) {
        void* function = hle_registry_lookup(import_name);
        EXPECT_NE(function, nullptr) << import_name;
        return reinterpret_cast<Fn>(function);
    }

    int64_t NewQueue() {
        // The fixture shares ownership of each queue, so TearDown can find it and a test can
        // inspect it through queues.back().
        queues.push_back(K::CreateEventQueue("gnm test"));
        return queues.back()->Handle();
    }

    // The triggered events of a queue, without waiting.
    static std::vector<K::GuestEventRecord> Poll(int64_t handle) {
        std::vector<K::GuestEventRecord> events(8);
        const auto queue = K::FindEventQueue(static_cast<int32_t>(handle));
        // The zero timeout makes this return at once. An unknown handle, an error and a queue with
        // no triggered event all give an empty vector, and at most 8 events are returned.
        const int32_t count = queue ? queue->WaitForEvents(events.data(), 8, 0) : 0;
        events.resize(count > 0 ? count : 0);
        return events;
    }

    // Stands in for the command processor: raises the interrupt in the same process-wide table
    // where the added events have their handlers.
    static void Signal(InterruptId id) {
        Platform::InterruptTable::Instance().Signal(id);
    }

    AddFn add = nullptr;
    DeleteFn remove = nullptr;
    TypeFn type = nullptr;
    StampFn stamp = nullptr;
    std::vector<std::shared_ptr<K::KernelEventQueue>> queues;
};

TEST_F(GnmEventQueueExports, AddedEventsAndTheInterruptsThatTriggerThem) {
    struct Add {
        uint64_t id;
        uintptr_t udata;
        int32_t result;
    };
    struct Row {
        const char* name;
        std::vector<Add> adds;
        std::vector<InterruptId> signals;
        // Triggered events as (ident, udata); each has filter -14 and data = ident.
        std::vector<std::pair<uint64_t, uintptr_t>> delivered;
    };
    // Ids 8 and 9 are accepted but their interrupts deliver nothing. (1 << 32) | 64 has 64 in its
    // low 32 bits, so it is refused only if the range check sees the id at full width.
    const Row rows[] = {
        {"end of pipe", {{64, 0x1234, 0}}, {InterruptId::GfxEop}, {{64, 0x1234}}},
        {"compute release 3 only", {{3, 0x30, 0}}, {InterruptId::GfxEop}, {}},
        {"compute release 3", {{3, 0x30, 0}}, {InterruptId::Compute3RelMem}, {{3, 0x30}}},
        {"compute release 0", {{0, 0x31, 0}}, {InterruptId::Compute0RelMem}, {{0, 0x31}}},
        {"flip never triggers", {{8, 0x40, 0}}, {InterruptId::GfxFlip}, {}},
        {"idle never triggers", {{9, 0x41, 0}}, {InterruptId::GpuIdle}, {}},
        {"an id above 64 is refused", {{65, 0x50, kBadId}}, {InterruptId::GfxEop}, {}},
        {"an id that cuts to 64 is refused", {{(1ull << 32) | 64, 0x51, kBadId}},
         {InterruptId::GfxEop}, {}},
        // The repeat keeps the one handler and takes the new udata.
        {"the same id twice", {{64, 0x60, 0}, {64, 0x61, 0}}, {InterruptId::GfxEop}, {{64, 0x61}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Queues of earlier rows live on with their handlers until TearDown, so a signal may
        // trigger those too. Each row polls its own queue, which keeps the results apart.
        const int64_t handle = NewQueue();
        for (const Add& a : row.adds) {
            EXPECT_EQ(add(handle, a.id, reinterpret_cast<void*>(a.udata)), a.result);
        }
        if (row.adds.front().result != 0) {
            // A refused add must leave no event behind, not just return an error.
            EXPECT_FALSE(queues.back()->HasEvent(row.adds.front().id, -14));
        }
        for (const InterruptId id : row.signals) {
            Signal(id);
        }
        const auto events = Poll(handle);
        // Has to stop the test on a mismatch, since the loop indexes delivered by the event count.
        ASSERT_EQ(events.size(), row.delivered.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].ident, row.delivered[i].first);
            EXPECT_EQ(events[i].filter, -14);
            EXPECT_EQ(static_cast<uint64_t>(events[i].data), row.delivered[i].first);
            EXPECT_EQ(events[i].udata, row.delivered[i].second);
            EXPECT_EQ(type(&events[i]), row.delivered[i].first);
        }
    }
}

TEST_F(GnmEventQueueExports, EveryQueueOfAnIdIsTriggeredUntilItsEventIsDeleted) {
    // Two queues share one id, so one interrupt has to reach both, and deleting the event from the
    // first must leave the second one's handler in place.
    const int64_t first = NewQueue();
    const int64_t second = NewQueue();
    ASSERT_EQ(add(first, 64, nullptr), 0);
    ASSERT_EQ(add(second, 64, nullptr), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(first).size(), 1u);
    EXPECT_EQ(Poll(second).size(), 1u);

    EXPECT_EQ(remove(first, 64), 0);
    EXPECT_EQ(remove(first, 7), 0); // never added
    Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(first).size(), 0u);
    EXPECT_EQ(Poll(second).size(), 1u);
}

TEST_F(GnmEventQueueExports, UnknownHandlesAndOddArguments) {
    // A handle that no queue of this test has, used with a valid id so that the handle is what
    // gets refused.
    EXPECT_EQ(add(0x7FFFFFF0, 64, nullptr), kBadHandle);
    EXPECT_EQ(remove(0x7FFFFFF0, 64), kBadHandle);
    EXPECT_EQ(type(nullptr), 0u);
    EXPECT_EQ(stamp(0), 0u);
    EXPECT_EQ(stamp(0xFFFFFFFFFFFFFFFF), 0u);
    K::GuestEventRecord record{};
    // ident stays 0 here, so the result 0x77 shows that the type is read from data. In the table
    // test the two fields are equal and could not be told apart.
    record.data = 0x77;
    EXPECT_EQ(type(&record), 0x77u);
}

// A queue the game deletes without deleting its GPU events takes its handlers with it: it is
// freed, and a queue made after it (perhaps at the same address) gets its own handlers.
TEST_F(GnmEventQueueExports, ADeletedQueueIsFreedWithItsHandlers) {
    const int64_t kept = NewQueue();
    const int64_t deleted = NewQueue();
    ASSERT_EQ(add(kept, 64, nullptr), 0);
    ASSERT_EQ(add(deleted, 64, nullptr), 0);
    ASSERT_EQ(add(deleted, 3, nullptr), 0);
    // A weak reference watches the queue without keeping it alive.
    const std::weak_ptr<K::KernelEventQueue> watch = queues.back();
    ASSERT_TRUE(K::DeleteEventQueueHandle(static_cast<int32_t>(deleted)));
    // Drops the fixture's own reference, after which expired() is true only if no handler still
    // holds the queue. It also keeps TearDown away from a handle that is already deleted.
    queues.pop_back();
    EXPECT_TRUE(watch.expired());
    // Raises both interrupts the freed queue had events for. The kept queue must still get its one
    // event.
    Signal(InterruptId::GfxEop);
    Signal(InterruptId::Compute3RelMem);
    EXPECT_EQ(Poll(kept).size(), 1u);
    EXPECT_EQ(remove(deleted, 64), kBadHandle);

    const int64_t next = NewQueue();
    ASSERT_EQ(add(next, 64, reinterpret_cast<void*>(0x99)), 0);
    Signal(InterruptId::GfxEop);
    const auto events = Poll(next);
    ASSERT_EQ(events.size(), 1u);
    // The new udata shows that the event comes from the handler added for this queue and not from
    // one left by the deleted queue.
    EXPECT_EQ(events[0].udata, 0x99u);
}

} // namespace
