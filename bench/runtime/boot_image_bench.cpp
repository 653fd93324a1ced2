// Reading and mapping a large boot image: 32 MiB of memory image, 100k relocations, 2k imports.
// The metadata half (field-by-field reads and every check) and the image half (one bulk read
// into a fresh image area) are measured apart and together, beside a plain read of as many
// bytes into a huge-page area.

#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runtime/loader/boot_image.h"
#include "runtime/startup/guest_image_area.h"
#include "tests/support/temp_file.h"
#include "tools/bootimage/boot_image_builder.h"

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kImageSize = 32ull << 20;
constexpr int kRelocations = 100000;
constexpr int kImports = 2000;

// Code in the first half, data (where the relocated slots live) in the second.
const TempFile& LargeImage() {
    static const TempFile file = [] {
        BootImageTools::BootImageLayout layout = BootImageTools::MakeExitImage(7, 0);
        layout.image.resize(kImageSize, 0);
        layout.segments[2].size = kImageSize - 2 * kPage;
        layout.segments[2].flags = BootImageTools::kSegmentRead | BootImageTools::kSegmentWrite;
        for (int i = 0; i < kImports; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "%011d#libSceLibrary%d", i, i % 40);
            layout.imports.push_back(name);
        }
        for (int i = 0; i < kRelocations; ++i) {
            const uint64_t slot = 3 * kPage + 8 * static_cast<uint64_t>(i) * 3;
            const uint64_t kind = i % 3;
            const uint64_t value = kind == 0 ? 0x1000 + i : static_cast<uint64_t>(i % kImports);
            layout.relocations.push_back({slot, kind, value, kind == 2 ? 8u : 0u});
        }
        return TempFile(BootImageTools::WriteBootImage(layout));
    }();
    return file;
}

uint64_t AreaSize(const BootImage& image) {
    return (image.image_size + kPage - 1) / kPage * kPage + kPage;
}

void BM_BootImageMetadata(benchmark::State& state) {
    const std::string& path = LargeImage().path();
    for (auto _ : state) {
        BootImage image;
        read_boot_image(path.c_str(), false, kPage, &image);
        benchmark::DoNotOptimize(image.relocations.data());
    }
}
BENCHMARK(BM_BootImageMetadata)->Unit(benchmark::kMillisecond);

void BM_BootImageMemory(benchmark::State& state) {
    const std::string& path = LargeImage().path();
    for (auto _ : state) {
        state.PauseTiming();
        BootImage image;
        read_boot_image(path.c_str(), false, kPage, &image);
        state.ResumeTiming();
        uint8_t* area = alloc_guest_image_area(AreaSize(image));
        read_boot_image_memory(&image, area);
        benchmark::DoNotOptimize(area[image.image_size - 1]);
        state.PauseTiming();
        munmap(area, AreaSize(image));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_BootImageMemory)->Unit(benchmark::kMillisecond);

void BM_BootImageReadAndMap(benchmark::State& state) {
    const std::string& path = LargeImage().path();
    for (auto _ : state) {
        BootImage image;
        read_boot_image(path.c_str(), false, kPage, &image);
        uint8_t* area = alloc_guest_image_area(AreaSize(image));
        read_boot_image_memory(&image, area);
        benchmark::DoNotOptimize(area[0]);
        munmap(area, AreaSize(image));
    }
}
BENCHMARK(BM_BootImageReadAndMap)->Unit(benchmark::kMillisecond);

// Reference for the two above: the same number of bytes read from the same file, in one plain
// read loop, into a fresh 2 MiB-aligned anonymous area that asks for huge pages. This is the
// least a read of the image into fresh memory can cost on this host.
void BM_PlainReadIntoHugePageArea(benchmark::State& state) {
    const std::string& path = LargeImage().path();
    constexpr uint64_t kHuge = 2ull << 20;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        void* mapped = mmap(nullptr, kImageSize + kHuge, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fd < 0 || mapped == MAP_FAILED) {
            state.SkipWithError("open or mmap failed");
            break;
        }
        auto* area = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(mapped) + kHuge - 1) & ~uintptr_t{kHuge - 1});
        madvise(area, kImageSize, MADV_HUGEPAGE);
        uint64_t done = 0;
        while (done < kImageSize) {
            const ssize_t got = pread(fd, area + done, kImageSize - done, static_cast<off_t>(done));
            if (got <= 0) {
                break;
            }
            done += static_cast<uint64_t>(got);
        }
        benchmark::DoNotOptimize(area[kImageSize - 1]);
        munmap(mapped, kImageSize + kHuge);
        close(fd);
        if (done != kImageSize) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_PlainReadIntoHugePageArea)->Unit(benchmark::kMillisecond);

} // namespace
