// A direct-memory round trip (allocate, map, unmap, release) beside the host's own
// anonymous mmap + munmap of the same size, in the same run.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <string>

#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/memory_testing.h"

namespace {

void BM_DirectAllocateMapUnmapRelease(benchmark::State& state) {
    guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    reset_direct_memory_for_test();
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    libkernel::sceKernelGetDirectMemorySize(); // the pool exists before the loop
    for (auto _ : state) {
        int64_t offset = -1;
        void* address = nullptr;
        if (libkernel::sceKernelAllocateDirectMemory(0, 1ll << 32, size, 0, 0, &offset) != 0 ||
            libkernel::sceKernelMapDirectMemory(&address, size, kProtCpuRead | kProtCpuWrite, 0,
                                                offset, 0) != 0) {
            state.SkipWithError("direct allocation or map failed");
            break;
        }
        benchmark::DoNotOptimize(address);
        libkernel::sceKernelMunmap(address, size);
        libkernel::sceKernelReleaseDirectMemory(offset, size);
    }
    state.SetLabel(std::to_string(size / 1024) + " KiB");
}
BENCHMARK(BM_DirectAllocateMapUnmapRelease)->Arg(64 << 10)->Arg(2 << 20);

// Reference: the host's anonymous map and unmap of the same size.
void BM_HostMmapMunmap(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        benchmark::DoNotOptimize(address);
        munmap(address, size);
    }
    state.SetLabel(std::to_string(size / 1024) + " KiB");
}
BENCHMARK(BM_HostMmapMunmap)->Arg(64 << 10)->Arg(2 << 20);

} // namespace
