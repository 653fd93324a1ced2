/*
 * Gives a test its own folder under /tmp and brings the save-data library and the guest mounts to
 * a known state around it. SetUp makes the folder, clears the shared state, points the game and
 * user folders into the new tree and initialises the library last; TearDown clears the state again
 * and removes the tree. Tests mount through the helper, then check the host side through three
 * path builders, whose data, system and backup folders are siblings under one title root.
 */
#pragma once
// A fresh user folder for each save-data test, with the library initialised and the title
// folder "CUSA00001"; helpers to mount and to read host files whole.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/save_data/save_backup.h"
#include "runtime/services/save_data/save_data.h"

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool path_exists(const std::string& path) {
    // lstat does not follow links, so a dangling link counts as present.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class SaveDataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/duskrend-saves-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        set_save_step_hook_for_test(nullptr);
        reset_save_data_for_test();
        reset_guest_mounts_for_test();
        set_game_and_user_folders((base_ + "/game").c_str(), (base_ + "/user").c_str());
        set_save_title_dir("CUSA00001");
        // The path is fixed to user 1, the default user of mount(); a save mounted for another
        // user is not found through data(), system() or backup().
        root_ = base_ + "/user/savedata/1/CUSA00001";
        ASSERT_EQ(sceSaveDataInitialize(nullptr), 0);
    }

    void TearDown() override {
        set_save_step_hook_for_test(nullptr);
        reset_save_data_for_test();
        reset_guest_mounts_for_test();
        Platform::RemoveTree(base_.c_str());
    }

    int32_t mount(const char* name, uint32_t mode, SaveDataMountResult* result = nullptr,
                  int32_t user = 1) {
        SaveDataMountResult local{};
        SaveDataMount2 request{};
        request.user_id = user;
        request.dir_name = name;
        request.mount_mode = mode;
        return sceSaveDataMount2(&request, result != nullptr ? result : &local);
    }

    std::string data(const std::string& name) const { return root_ + "/" + name; }
    std::string system(const std::string& name) const { return root_ + "/" + name + ".sce_sys"; }
    std::string backup(const std::string& name) const { return root_ + "/" + name + ".sce_backup"; }

    std::string base_;
    std::string root_;
};
