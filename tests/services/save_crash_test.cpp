// Saves survive a process killed at any moment: a child plays a save session (mount, rewrite
// the files in place, set the parameters and icon, unmount or close the window) and is killed
// after each file-system step in turn; the next start must find the old save or the new one,
// whole, never a mix. And a full disk refuses the mount instead of losing anything.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "tests/services/save_data_fixture.h"

namespace {

int g_crash_kill_at = 0;
int g_crash_steps = 0;

void crash_kill_at_step(const char* step) {
    if (++g_crash_steps == g_crash_kill_at) {
        raise(SIGKILL);
    }
}

using SaveContents = std::map<std::string, std::string>;

void collect_tree(const std::string& folder, const std::string& prefix, SaveContents* out) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            const std::string relative =
                prefix + std::filesystem::relative(entry.path(), folder).string();
            (*out)[relative] = read_whole_file(entry.path().string());
        } else if (entry.is_directory()) {
            (*out)[prefix + std::filesystem::relative(entry.path(), folder).string() + "/"] = "";
        }
    }
}

enum class SessionEnd { Unmount, WindowClose };

class SaveCrashTest : public SaveDataFixture {
protected:
    static constexpr char kName[] = "SAVE0001";

    // Everything of the save, with the time inside param.bin blanked: each write stamps it.
    SaveContents contents() {
        SaveContents out;
        if (!path_exists(data(kName)) && !path_exists(system(kName))) {
            return out;
        }
        collect_tree(data(kName), "data/", &out);
        collect_tree(system(kName), "sys/", &out);
        auto param = out.find("sys/param.bin");
        if (param != out.end() && param->second.size() == sizeof(SaveDataParam)) {
            std::memset(param->second.data() + offsetof(SaveDataParam, modified_time), 0, 8);
        }
        return out;
    }

    std::vector<std::string> root_names() {
        std::vector<std::string> names;
        if (!path_exists(root_)) {
            return names;
        }
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    void make_old_save() {
        ASSERT_EQ(mount(kName, 0x24), 0);
        write_whole_file(data(kName) + "/a.bin", std::string(3000, 'o'));
        std::filesystem::create_directory(data(kName) + "/sub");
        write_whole_file(data(kName) + "/sub/b.bin", std::string(100, 'p'));
        write_whole_file(data(kName) + "/c.bin", "c");
        SaveDataParam record{};
        std::strcpy(record.title, "Old title");
        record.user_param = 1;
        ASSERT_EQ(sceSaveDataSetParam("/savedata0", 0, &record, sizeof(record)), 0);
        const std::string icon = "OLD ICON";
        SaveDataIcon save_icon{icon.data(), 0, icon.size()};
        ASSERT_EQ(sceSaveDataSaveIcon("/savedata0", &save_icon), 0);
        ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    }

    // What the game does to its save, each write in place as the file natives would do it.
    static void game_session(const std::string& data_folder, uint32_t mode, SessionEnd end) {
        SaveDataMount2 request{1, 0, kName, 0, mode};
        SaveDataMountResult result{};
        if (sceSaveDataMount2(&request, &result) != 0) {
            _exit(3);
        }
        const auto rewrite = [&](const char* file, const std::string& bytes, off_t at, int flags) {
            const int fd = open((data_folder + file).c_str(), O_WRONLY | O_CREAT | flags, 0666);
            if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
                _exit(4);
            }
            close(fd);
            save_step("game write");
        };
        rewrite("/a.bin", std::string(5000, 'n'), 0, O_TRUNC);
        std::filesystem::create_directories(data_folder + "/sub");
        rewrite("/sub/b.bin", std::string(50, 'N'), 10, 0);
        unlink((data_folder + "/c.bin").c_str());
        save_step("game unlink");
        rewrite("/d.bin", "new file", 0, O_TRUNC);
        SaveDataParam record{};
        std::strcpy(record.title, "New title");
        std::strcpy(record.detail, "Forest");
        record.user_param = 2;
        if (sceSaveDataSetParam(result.mount_point, 0, &record, sizeof(record)) != 0) {
            _exit(5);
        }
        const std::string icon(2000, 'I');
        SaveDataIcon save_icon{icon.data(), 0, icon.size()};
        if (sceSaveDataSaveIcon(result.mount_point, &save_icon) != 0) {
            _exit(6);
        }
        if (end == SessionEnd::Unmount) {
            if (sceSaveDataUmount(result.mount_point) != 0) {
                _exit(7);
            }
        } else {
            commit_saves_at_window_close();
        }
    }

    // Runs the session in a child killed after step n (0: never); the exit status.
    int run_child(int n, uint32_t mode, SessionEnd end) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            g_crash_steps = 0;
            g_crash_kill_at = n;
            set_save_step_hook_for_test(crash_kill_at_step);
            sceSaveDataInitialize(nullptr);
            game_session(data(kName), mode, end);
            std::fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return status;
    }

    // Kills the session after every step in turn; after each, a new start must see the old or
    // the new save whole, with nothing left beside it.
    void kill_at_every_step(uint32_t mode, SessionEnd end) {
        const std::filesystem::path saved = base_ + "/template";
        std::filesystem::copy(base_ + "/user", saved, std::filesystem::copy_options::recursive);
        const SaveContents old_contents = contents();
        ASSERT_EQ(run_child(0, mode, end), 0);
        reset_save_data_for_test();
        set_save_title_dir("CUSA00001");
        recover_interrupted_saves();
        const SaveContents new_contents = contents();
        ASSERT_NE(old_contents, new_contents);
        ASSERT_EQ(new_contents.count("data/d.bin"), 1u);

        int kills = 0;
        bool saw_old = false;
        bool saw_new = false;
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 400) << "the session never ended";
            std::filesystem::remove_all(base_ + "/user");
            std::filesystem::copy(saved, base_ + "/user", std::filesystem::copy_options::recursive);
            const int status = run_child(n, mode, end);
            // A new start of the runtime.
            reset_save_data_for_test();
            set_save_title_dir("CUSA00001");
            testing::internal::CaptureStdout();
            recover_interrupted_saves();
            testing::internal::GetCapturedStdout();
            const SaveContents now = contents();
            const bool is_old = now == old_contents;
            const bool is_new = now == new_contents;
            EXPECT_TRUE(is_old || is_new) << "a mix after step " << n;
            const std::vector<std::string> expected_names =
                now.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{kName, std::string(kName) + ".sce_sys"};
            EXPECT_EQ(root_names(), expected_names) << "after step " << n;
            if (!now.empty()) {
                ASSERT_EQ(sceSaveDataInitialize(nullptr), 0);
                EXPECT_EQ(mount(kName, 0x2), 0) << "after step " << n;
                reset_save_data_for_test();
                set_save_title_dir("CUSA00001");
            }
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_TRUE(is_new);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ++kills;
            saw_old = saw_old || is_old;
            saw_new = saw_new || is_new;
        }
        EXPECT_GT(kills, 8);
        EXPECT_TRUE(saw_old);
        EXPECT_TRUE(saw_new);
    }

    // Runs in a child of its own: the small tmpfs lives in the child's mount namespace.
    void full_disk_session() {
        const std::string user = base_ + "/user";
        if (unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", user.c_str(), "tmpfs", 0, "size=64k") != 0) {
            std::fprintf(stderr, "cannot make a small tmpfs: %s\n", std::strerror(errno));
            _exit(77);
        }
        ASSERT_EQ(mount(kName, 0x24), 0);
        write_whole_file(data(kName) + "/big.bin", std::string(40 * 1024, 'b'));
        ASSERT_EQ(sceSaveDataSetParam("/savedata0", 1, "Kept", 4), 0);
        ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
        const SaveContents before = contents();
        const std::vector<std::string> names = root_names();

        EXPECT_EQ(mount(kName, 0x2), static_cast<int32_t>(0x809F000B));
        EXPECT_EQ(contents(), before);
        EXPECT_EQ(root_names(), names);
        EXPECT_EQ(sceSaveDataUmount("/savedata0"), static_cast<int32_t>(0x809F0008));

        // Room for the backup, then the disk fills up under the game.
        ASSERT_EQ(::mount("tmpfs", user.c_str(), "tmpfs", MS_REMOUNT, "size=128k"), 0);
        ASSERT_EQ(mount(kName, 0x2), 0);
        const int fd = open((user + "/filler").c_str(), O_WRONLY | O_CREAT, 0666);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        const std::string icon(8192, 'i');
        SaveDataIcon save_icon{icon.data(), 0, icon.size()};
        EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", &save_icon), static_cast<int32_t>(0x809F000B));
        EXPECT_EQ(sceSaveDataSetParam("/savedata0", 1, "Lost", 4), static_cast<int32_t>(0x809F000B));
        EXPECT_EQ(sceSaveDataUmount("/savedata0"), 0);
        EXPECT_EQ(contents(), before);
        EXPECT_EQ(root_names(), names);
    }
};

TEST_F(SaveCrashTest, KilledAtEveryStepOfAnUnmountedSession) {
    make_old_save();
    kill_at_every_step(0x2, SessionEnd::Unmount);
}

TEST_F(SaveCrashTest, KilledAtEveryStepOfAWindowCloseSession) {
    make_old_save();
    kill_at_every_step(0x2, SessionEnd::WindowClose);
}

TEST_F(SaveCrashTest, KilledAtEveryStepOfACreatingSession) {
    kill_at_every_step(0x24, SessionEnd::Unmount);
}

// A save held by a live process (a child here) is that process's transaction: another
// process's start, search, mount and delete leave it, its backup and its writes alone, and
// after the holder's unmount its writes are the save.
TEST_F(SaveCrashTest, ALiveHolderInAnotherProcessIsLeftAlone) {
    make_old_save();
    const SaveContents old_contents = contents();
    int held[2];
    int go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        reset_save_data_for_test();
        set_save_title_dir("CUSA00001");
        sceSaveDataInitialize(nullptr);
        SaveDataMountResult result{};
        SaveDataMount2 request{1, 0, kName, 0, 0x2};
        if (sceSaveDataMount2(&request, &result) != 0) {
            _exit(3);
        }
        write_whole_file(data(kName) + "/a.bin", "written while held");
        char byte = 'h';
        char answer = 0;
        if (write(held[1], &byte, 1) != 1 || read(go[0], &answer, 1) != 1) {
            _exit(4);
        }
        write_whole_file(data(kName) + "/e.bin", "written later");
        _exit(sceSaveDataUmount(result.mount_point) == 0 ? 0 : 5);
    }
    char byte = 0;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    const std::string held_a = read_whole_file(data(kName) + "/a.bin");
    ASSERT_EQ(held_a, "written while held");

    // This process starts, searches, mounts and deletes while the child holds the save.
    testing::internal::CaptureStdout();
    recover_interrupted_saves();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing was restored";
    EXPECT_EQ(read_whole_file(data(kName) + "/a.bin"), held_a);
    EXPECT_TRUE(path_exists(backup(kName)));
    EXPECT_EQ(mount(kName, 0x2), static_cast<int32_t>(0x809F000D));
    EXPECT_EQ(mount(kName, 0x20), static_cast<int32_t>(0x809F000D));
    EXPECT_EQ(mount(kName, 0x24), static_cast<int32_t>(0x809F0007));
    char names[4][32] = {};
    SaveDataDirNameSearchCond condition{1, 0, nullptr, "%", 0, 0};
    SaveDataDirNameSearchResult found{};
    found.dir_names = names;
    found.dir_names_capacity = 4;
    ASSERT_EQ(sceSaveDataDirNameSearch(&condition, &found), 0);
    EXPECT_EQ(found.hit_count, 1u);
    SaveDataDelete request{1, 0, nullptr, kName};
    EXPECT_EQ(sceSaveDataDelete(&request), static_cast<int32_t>(0x809F000D));
    EXPECT_EQ(read_whole_file(data(kName) + "/a.bin"), held_a);
    EXPECT_TRUE(path_exists(backup(kName)));

    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (const int fd : {held[0], held[1], go[0], go[1]}) {
        close(fd);
    }

    // The holder's writes are the save now.
    ASSERT_EQ(mount(kName, 0x2), 0);
    EXPECT_EQ(read_whole_file(data(kName) + "/a.bin"), held_a);
    EXPECT_EQ(read_whole_file(data(kName) + "/e.bin"), "written later");
    EXPECT_NE(contents(), old_contents);
    ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    EXPECT_EQ(root_names(), (std::vector<std::string>{kName, std::string(kName) + ".sce_sys"}))
        << "no backup and no lock file stay";
}

// A small tmpfs of its own, in a mount namespace of a child: the save fills most of it, so no
// backup fits and the mount must be refused with the save untouched; with room for the backup
// but not for a new parameter file, SetParam and SaveIcon fail and keep the old files.
TEST_F(SaveCrashTest, FullDiskRefusesWithoutLosingAnything) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        full_disk_session();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 77) << "the test needs a mount namespace with a tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
