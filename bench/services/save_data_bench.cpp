// A save mounted and committed (the backup copy, its flush, the flush at unmount and the
// backup's removal) beside what it cannot beat: std::filesystem::copy of the same tree and one
// sync of the file system, the copy removed again. A save of 64 files, 16 MiB in all.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/save_data/save_data.h"

namespace {

// Both benchmarks share one BenchSave, a function-local static that builds the save tree in a
// temporary folder on first use and removes it when the program exits. Its constructor points the
// save service at that folder, mounts the save once, writes the files through their host path and
// unmounts. The timed loops then either mount and unmount that save or copy its folder, and both
// count the same bytes per iteration, so their rates compare directly.
constexpr int kFiles = 64;
constexpr size_t kFileSize = 256 * 1024;

struct BenchSave {
    BenchSave() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/duskrend-save-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX inside pattern's own buffer and returns a pointer to it, so
        // pattern has to be a writable string.
        path = mkdtemp(pattern.data());
        set_game_and_user_folders((path + "/game").c_str(), (path + "/user").c_str());
        set_save_title_dir("BENCH0001");
        sceSaveDataInitialize(nullptr);
        SaveDataMount2 request{1, 0, "SAVE0001", 0, 0x24};
        SaveDataMountResult result{};
        sceSaveDataMount2(&request, &result);
        data = path + "/user/savedata/1/BENCH0001/SAVE0001";
        const std::string bytes(kFileSize, 's');
        for (int i = 0; i < kFiles; ++i) {
            // i % 4 spreads the files evenly, 16 to a folder: chunk5 goes to part1.
            const std::string folder = data + "/part" + std::to_string(i % 4);
            std::filesystem::create_directories(folder);
            // The stream is a temporary, closed at the end of this statement, so each file is
            // written out before the unmount below.
            std::ofstream(folder + "/chunk" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
        }
        sceSaveDataUmount("/savedata0");
    }
    ~BenchSave() { std::filesystem::remove_all(path); }
    std::string path;
    std::string data;
};

BenchSave& bench_save() {
    static BenchSave instance;
    return instance;
}

void BM_SaveMountAndCommit(benchmark::State& state) {
    bench_save();
    SaveDataMount2 request{1, 0, "SAVE0001", 0, 0x2};
    for (auto _ : state) {
        SaveDataMountResult result{};
        // The || stops at a failed mount, so the unmount runs only after a mount that returned 0.
        if (sceSaveDataMount2(&request, &result) != 0 || sceSaveDataUmount("/savedata0") != 0) {
            state.SkipWithError("mount or commit failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileSize));
}

void BM_FilesystemCopyAndSync(benchmark::State& state) {
    BenchSave& save = bench_save();
    const std::string copy = save.path + "/copy";
    for (auto _ : state) {
        // With recursive alone, copy reports an error on a file that already exists, which is why
        // every pass ends by removing the copy.
        std::filesystem::copy(save.data, copy, std::filesystem::copy_options::recursive);
        const int fd = open(save.path.c_str(), O_RDONLY | O_DIRECTORY);
        syncfs(fd);
        close(fd);
        std::filesystem::remove_all(copy);
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileSize));
}

BENCHMARK(BM_SaveMountAndCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesystemCopyAndSync)->Unit(benchmark::kMillisecond);

} // namespace
