/*
 * Gives file tests a guest file system on real host folders and the values to compare its answers
 * with. Open hands a guest path to sceKernelOpen, to be resolved against the folders and mount set
 * in SetUp, and KernelError builds the value expected from a refused call. A test can take
 * OutsideSnapshot before and after an operation; equal maps mean that the names, bytes and times
 * below the outside folder stayed the same.
 */
#pragma once
// A game folder, a user folder, a writable "/data" mount and a folder outside every mount, all
// below one temporary folder; the module's tables are emptied before and after each test.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/kernel/files/file_natives.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/threads/kernel_error.h"
#include "tests/common/temp_folder.h"

// The console errno numbers these tests expect.
inline constexpr int32_t kENOENT = 2;
inline constexpr int32_t kEBADF = 9;
inline constexpr int32_t kEACCES = 13;
inline constexpr int32_t kEFAULT = 14;
inline constexpr int32_t kEBUSY = 16;
inline constexpr int32_t kEEXIST = 17;
inline constexpr int32_t kENOTDIR = 20;
inline constexpr int32_t kEISDIR = 21;
inline constexpr int32_t kEINVAL = 22;
inline constexpr int32_t kEMFILE = 24;
inline constexpr int32_t kEROFS = 30;
// This one and kENOTEMPTY differ from Linux, where they are 36 and 39, so the host's errno macros
// cannot stand in for them.
inline constexpr int32_t kENAMETOOLONG = 63;
inline constexpr int32_t kENOTEMPTY = 66;

inline int64_t KernelError(int32_t console_errno) {
    return static_cast<int64_t>(kernel_error(console_errno));
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_guest_mounts_for_test();
        reset_guest_files_for_test();
        game_ = root_.path() / "game";
        data_ = root_.path() / "data";
        outside_ = root_.path() / "outside";
        std::filesystem::create_directories(game_);
        std::filesystem::create_directories(data_);
        root_.Write("outside/secret", "outside bytes");
        set_game_and_user_folders(game_.c_str(), (root_.path() / "user").c_str());
        ASSERT_EQ(add_guest_mount("/data", data_.c_str()), 0);
    }
    void TearDown() override {
        // Runs before root_ is destroyed, so the guest tables are emptied while the folders they
        // refer to still exist.
        reset_guest_files_for_test();
        reset_guest_mounts_for_test();
    }

    // Every name below the outside folder with its bytes and modification time.
    std::map<std::string, std::string> OutsideSnapshot() const {
        std::map<std::string, std::string> snapshot;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside_)) {
            struct stat info;
            // lstat describes a symbolic link itself, not its target. A file's value reads like
            // 1700000000.5:outside bytes, with the nanoseconds unpadded; a folder contributes its
            // time alone.
            lstat(entry.path().c_str(), &info);
            std::string value = std::to_string(info.st_mtim.tv_sec) + "." +
                                std::to_string(info.st_mtim.tv_nsec) + ":";
            if (entry.is_regular_file()) {
                value += TempFolder::Read(entry.path());
            }
            snapshot[entry.path().string()] = value;
        }
        return snapshot;
    }

    int64_t Open(const std::string& path, int32_t flags = 0) {
        return libkernel::sceKernelOpen(path.c_str(), flags, 0666);
    }

    TempFolder root_;
    std::filesystem::path game_;
    std::filesystem::path data_;
    std::filesystem::path outside_;
};
