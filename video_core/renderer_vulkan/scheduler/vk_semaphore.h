#pragma once
// A timeline semaphore with the tick the next submission signals and the
// newest tick the GPU is known to have reached.
#include <atomic>
#include <cstdint>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

class Instance;

class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const { return semaphore; }
    // The cached value; no device call.
    uint64_t KnownGpuTick() const { return gpu_tick.load(std::memory_order_acquire); }
    uint64_t CurrentTick() const { return current_tick.load(std::memory_order_acquire); }
    // For the submitting code: the tick this submission signals.
    uint64_t NextTick() { return current_tick.fetch_add(1, std::memory_order_acq_rel); }

    // Reads the GPU's counter; the known tick never moves back.
    void Refresh();
    // Returns once the GPU has reached `tick`.
    void Wait(uint64_t tick);

private:
    const Instance* instance;
    vk::Semaphore semaphore;
    std::atomic<uint64_t> gpu_tick{0};
    std::atomic<uint64_t> current_tick{1};
};

} // namespace Vulkan
