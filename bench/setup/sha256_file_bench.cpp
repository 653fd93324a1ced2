// Hashing a dump's eboot.bin, beside the plain read of the same file through the same
// 1 MiB buffer (the floor: what the hash adds shows as the difference).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "setup/core/sha256_file.h"

namespace {

// Two benchmarks run over one 64 MiB temporary file, which is created on the first call to
// SampleFile and shared by both. Creation happens before the timed loops, so its cost stays out of
// the results. Each iteration goes through the whole file, so both report kFileSize bytes per
// iteration.
constexpr size_t kFileSize = 64u << 20;

// Removed when the program ends.
struct SampleFileHolder {
    std::string path;
    ~SampleFileHolder() { std::remove(path.c_str()); }
};

const std::string& SampleFile() {
    // The lambda runs once, and the static holder's destructor deletes the file at normal exit.
    static const SampleFileHolder holder{[] {
        char name[] = "/tmp/duskrend-setup-bench-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        std::vector<char> bytes(kFileSize);
        // A fixed seed gives the same bytes on every run.
        std::mt19937 random{1};
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        // A short write counts as failure too, since the byte rates assume a file of exactly
        // kFileSize.
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        close(fd);
        return std::string{name};
    }()};
    return holder.path;
}

void BM_Sha256File(benchmark::State& state) {
    const std::string& path = SampleFile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup::sha256_file_hex(path));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);

void BM_ReadFileReference(benchmark::State& state) {
    const std::string& path = SampleFile();
    std::vector<char> buffer(1u << 20);
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        size_t total = 0;
        size_t got;
        // fread returns 0 at the end of the file, so 64 full buffers are read before the loop
        // stops.
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            total += got;
        }
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadFileReference)->Unit(benchmark::kMillisecond);

} // namespace
