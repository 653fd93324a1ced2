// Open, read and close of a 4 KiB file through the mount table beside the same three host
// calls; a case-mismatched name in a folder of 10,000 files (cached listing) beside the exact
// name in the same folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/files/guest_paths.h"

namespace {

// Times guest file opens, reads and path lookups against the same work done by plain host calls.
// The folder() accessor builds one temporary tree on first use, mounts it as /data and shares it
// with the benchmarks, so it must be called before a loop to keep the set-up out of the timing.
// Guest benchmarks name files by their mounted path, while host ones use the real path under
// BenchFolder::path. The tree is deleted when the static object is destroyed at exit.
struct BenchFolder {
    BenchFolder() {
        char pattern[] = "/tmp/duskrend-files-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array;
        // assigning to path copies the name out of it before it goes out of scope.
        path = mkdtemp(pattern);
        std::filesystem::create_directories(path + "/data/many");
        // The stream is a temporary, so the 4,096 bytes are flushed and closed at the end of this
        // statement, before a benchmark can open the file.
        std::ofstream(path + "/data/page.bin", std::ios::binary) << std::string(4096, 'p');
        for (int i = 0; i < 10000; ++i) {
            std::ofstream(path + "/data/many/File" + std::to_string(i) + ".Dat") << "x";
        }
        add_guest_mount("/data", (path + "/data").c_str());
    }
    ~BenchFolder() { std::filesystem::remove_all(path); }
    std::string path;
};

BenchFolder& folder() {
    static BenchFolder instance;
    return instance;
}

void BM_OpenReadCloseThroughMounts(benchmark::State& state) {
    folder();
    char buffer[4096];
    for (auto _ : state) {
        const int32_t fd = guest_file_open("/data/page.bin", 0);
        benchmark::DoNotOptimize(guest_file_read(fd, buffer, sizeof(buffer)));
        guest_file_close(fd);
    }
}
BENCHMARK(BM_OpenReadCloseThroughMounts);

void BM_OpenReadCloseOnTheHost(benchmark::State& state) {
    const std::string path = folder().path + "/data/page.bin";
    char buffer[4096];
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buffer, sizeof(buffer)));
        close(fd);
    }
}
BENCHMARK(BM_OpenReadCloseOnTheHost);

void BM_ResolveCaseMismatchIn10000Files(benchmark::State& state) {
    folder();
    char host[4096];
    for (auto _ : state) {
        // Both the folder and the file name differ in case from the real many/File7777.Dat, so two
        // path components fail an exact match.
        benchmark::DoNotOptimize(guest_path_to_host("/data/MANY/file7777.DAT", host, sizeof(host)));
    }
}
BENCHMARK(BM_ResolveCaseMismatchIn10000Files);

void BM_ResolveExactIn10000Files(benchmark::State& state) {
    folder();
    char host[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(guest_path_to_host("/data/many/File7777.Dat", host, sizeof(host)));
    }
}
BENCHMARK(BM_ResolveExactIn10000Files);

void BM_OpenCloseCaseMismatchIn10000Files(benchmark::State& state) {
    folder();
    for (auto _ : state) {
        guest_file_close(guest_file_open("/data/MANY/file7777.DAT", 0));
    }
}
BENCHMARK(BM_OpenCloseCaseMismatchIn10000Files);

void BM_OpenCloseOnTheHostIn10000Files(benchmark::State& state) {
    const std::string path = folder().path + "/data/many/File7777.Dat";
    for (auto _ : state) {
        close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
}
BENCHMARK(BM_OpenCloseOnTheHostIn10000Files);

} // namespace
