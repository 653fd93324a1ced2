// The texture-bind helper as the rasterizer owns it on lavapipe: started only under
// DUSKREND_TEXTURE_HELPER=1, and joined by the runtime's barrier flush before any barrier is
// recorded while a task runs.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <x86intrin.h>

#include "runtime/gpu_services/memory_manager.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

bool HelperEventually(const auto& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        _mm_pause();
    }
    return true;
}

class RasterizerHelperTest : public VulkanTest::RuntimeTest {
protected:
    void TearDownOnLavapipe() override {
        rasterizer.reset();
        unsetenv("DUSKREND_TEXTURE_HELPER");
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
    }
    void Build(const char* helper) {
        helper ? setenv("DUSKREND_TEXTURE_HELPER", helper, 1)
               : unsetenv("DUSKREND_TEXTURE_HELPER");
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          nullptr, std::move(options));
    }

    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

struct HeldTask {
    std::atomic<bool> release{false};
    std::atomic<uint32_t> order{0};
    std::atomic<uint32_t> task_done_at{0};

    static void Run(void* argument) {
        auto& task = *static_cast<HeldTask*>(argument);
        while (!task.release.load()) {
            _mm_pause();
        }
        task.task_done_at.store(++task.order);
    }
};

TEST_F(RasterizerHelperTest, TheHelperRunsOnlyWhenTheVariableStartsWith1) {
    for (const char* value : {static_cast<const char*>(nullptr), "y", "0", "10", "1"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        Build(value);
        const bool on = value != nullptr && value[0] == '1';
        EXPECT_EQ(rasterizer->TextureHelper().Enabled(), on);
        rasterizer->JoinTextureHelper(); // nothing pending: at once
        rasterizer.reset();
    }
}

// The barrier flush on another thread waits for the running task; the task finishes first.
TEST_F(RasterizerHelperTest, TheBarrierFlushJoinsAPendingTask) {
    Build("1");
    Vulkan::TextureBindHelper& helper = rasterizer->TextureHelper();
    ASSERT_TRUE(helper.Enabled());
    HeldTask task;
    helper.Post(&HeldTask::Run, &task);
    std::atomic<uint32_t> flush_done_at{0};
    std::thread flusher([&] {
        runtime->FlushBarriers();
        flush_done_at.store(++task.order);
    });
    // The flush is inside the join, waiting for the held task.
    ASSERT_TRUE(HelperEventually([&] { return helper.WaitedJoins() == 1; }));
    EXPECT_EQ(flush_done_at.load(), 0u);
    task.release.store(true);
    flusher.join();
    EXPECT_EQ(task.task_done_at.load(), 1u);
    EXPECT_EQ(flush_done_at.load(), 2u);
    EXPECT_FALSE(helper.Pending());
    EXPECT_GT(helper.WaitCycles(), 0u);
}

// The thread that posted a task joins it before it takes the texture-cache lock: the task binds
// from memos without the lock, and it may wait for the lock itself while the holder waits for
// it (a barrier queued under the lock joins the task). The task here goes on once the poster
// asks for the lock, and then takes the lock.
struct LockGate {
    VideoCore::TextureCache* cache = nullptr;
    VideoCore::TextureCache::LockGuard inner = nullptr;
    void* inner_context = nullptr;
    std::atomic<bool> asked{false};
    std::atomic<bool> task_done{false};

    static void Guard(void* argument) {
        auto& gate = *static_cast<LockGate*>(argument);
        gate.asked.store(true);
        gate.asked.notify_all();
        if (gate.inner != nullptr) {
            gate.inner(gate.inner_context);
        }
    }
    static void Task(void* argument) {
        auto& gate = *static_cast<LockGate*>(argument);
        gate.asked.wait(false);
        gate.cache->TouchImages({});
        gate.task_done.store(true);
    }
};

TEST_F(RasterizerHelperTest, ThePosterJoinsItsTaskBeforeTakingTheCacheLock) {
    Build("1");
    Vulkan::TextureBindHelper& helper = rasterizer->TextureHelper();
    ASSERT_TRUE(helper.Enabled());
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    LockGate gate;
    gate.cache = &cache;
    gate.inner = cache.GetLockGuard();
    gate.inner_context = cache.GetLockGuardContext();
    cache.SetLockGuard(&LockGate::Guard, &gate);
    helper.Post(&LockGate::Task, &gate);
    bool done_under_lock = false;
    {
        VideoCore::TextureCache::CacheLock lock(cache);
        done_under_lock = gate.task_done.load();
    }
    helper.Join();
    cache.SetLockGuard(gate.inner, gate.inner_context);
    EXPECT_TRUE(done_under_lock);
    EXPECT_FALSE(helper.Pending());
}

} // namespace
