// Trophies on temporary folders with synthetic trophy packages: unlocks and the platinum rule,
// names, the package's ids and icons, the store file, and a writer killed mid-save.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "runtime/services/service_state.h"
#include "runtime/services/trophies/trophy_names.h"
#include "runtime/services/trophies/trophy_package.h"
#include "runtime/services/trophies/trophy_store.h"
#include "tests/services/save_data_fixture.h"

namespace {

// Owned copies of one notice, so a test can compare them long after the sink has returned.
struct TrophyNotice {
    uint32_t id;
    std::string title;
    std::string description;
    std::string icon;
};
// Global because the sink is installed as a plain function and cannot carry a pointer to the
// fixture. SetUp empties it for each test.
std::vector<TrophyNotice> g_trophy_notices;

// Sink that stores notices in arrival order. The icon is copied by its length, since image bytes
// may contain zeros, and a missing icon becomes an empty string.
void record_trophy_notice(uint32_t id, const char* title, const char* description,
                          const uint8_t* icon, size_t icon_size) {
    g_trophy_notices.push_back({id, title, description,
                                icon != nullptr ? std::string(reinterpret_cast<const char*>(icon), icon_size)
                                                : std::string()});
}

// One file inside a synthetic package. The overrides let a test write an offset or size that does
// not match the data; zero means the real value is used, so an offset or size of zero cannot be
// forced this way.
struct PackageEntry {
    std::string name;
    std::string data;
    uint64_t offset_override = 0;  // non-zero: this offset instead of the data's
    uint64_t size_override = 0;
};

// Writes the low `width` bytes of the value, highest byte first. With width 4, 300 becomes 00 00
// 01 2C. The string must already reach at + width, because nothing is grown here, and width may be
// at most 8.
void put_be(std::string& bytes, size_t at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        bytes[at + static_cast<size_t>(width - 1 - i)] = static_cast<char>(value >> (8 * i));
    }
}

// A package: header, entries of 64 bytes, then each entry's data.
std::string make_package(const std::vector<PackageEntry>& entries) {
    constexpr size_t kEntrySize = 64;
    // Header and entry table are laid out first and filled with zeros, so bytes that are not set
    // below, such as those after a short name, read as zero.
    std::string bytes(96 + entries.size() * kEntrySize, '\0');
    bytes[0] = '\xDC';
    bytes[1] = '\xA2';
    bytes[2] = '\x4D';
    // The header carries the number of entries at byte 16 and the size of one entry at byte 20,
    // both as 4-byte big-endian values.
    put_be(bytes, 16, entries.size(), 4);
    put_be(bytes, 20, kEntrySize, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t entry = 96 + i * kEntrySize;
        // Copied without a terminator; the zero fill ends the name. It must stay shorter than 32
        // bytes, or the offset written at entry + 32 would overwrite its end.
        std::memcpy(&bytes[entry], entries[i].name.data(), entries[i].name.size());
        // The current end of the string is where this entry's data will be appended, so the offset
        // has to be taken before the append at the end of the loop. For two entries the first data
        // starts at 96 + 2 * 64 = 224, and after the 5 bytes "icon0" the second starts at 229.
        const uint64_t offset = entries[i].offset_override != 0 ? entries[i].offset_override : bytes.size();
        const uint64_t size = entries[i].size_override != 0 ? entries[i].size_override : entries[i].data.size();
        put_be(bytes, entry + 32, offset, 8);
        put_be(bytes, entry + 40, size, 8);
        bytes += entries[i].data;
    }
    return bytes;
}

// Makes entries for first to last, both included. Id 5 is named "TROP005.PNG" and holds the text
// "icon5", so a notice's icon tells which entry it was read from.
std::vector<PackageEntry> numbered_entries(int first, int last) {
    std::vector<PackageEntry> entries;
    for (int id = first; id <= last; ++id) {
        char name[16];
        std::snprintf(name, sizeof(name), "TROP%03d.PNG", id);
        entries.push_back({name, "icon" + std::to_string(id)});
    }
    return entries;
}

// Gives a test its own game and user folders under a fresh temporary folder and records notices
// instead of showing them. Standard output is captured for the whole test, from the end of SetUp
// to TearDown.
class TrophyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // picked.
        char pattern[] = "/tmp/duskrend-trophies-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        reset_guest_mounts_for_test();
        set_game_and_user_folders((base_ + "/game").c_str(), (base_ + "/user").c_str());
        // Removed so that a value set in the shell that runs the tests plays no part.
        unsetenv("DUSKREND_USER_DIR");
        reset_services_for_test();
        reset_trophy_store_for_test();
        g_trophy_notices.clear();
        set_trophy_notice_sink_for_test(record_trophy_notice);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        // A capture must be running at this point. A test that wants to read its output early
        // therefore takes it, adds it to output_ and starts a new capture.
        output_ += testing::internal::GetCapturedStdout();
        set_trophy_notice_sink_for_test(nullptr);
        reset_trophy_store_for_test();
        reset_guest_mounts_for_test();
        std::filesystem::remove_all(base_);
    }

    // Writes trophy00.trp into the given folder under the test's base. Call it before the first
    // trophy call, or reset the store afterwards as the header tests do, so that the package is
    // looked for again.
    void install_package(const std::string& bytes, const std::string& folder = "/game/sce_sys/trophy") {
        std::filesystem::create_directories(base_ + folder);
        write_whole_file(base_ + folder + "/trophy00.trp", bytes);
    }

    std::string dat() { return read_whole_file(base_ + "/user/trophies.dat"); }

    // Returns how many trophies the set has, not how many are unlocked: with a package of 41 ids
    // it gives 41 before the first unlock. The flags need 16 bytes, one bit for each of the 128
    // possible ids.
    uint32_t reported() {
        uint8_t flags[16];
        uint32_t count = 0;
        EXPECT_EQ(sceNpTrophyGetTrophyUnlockState(1, 1, flags, &count), 0);
        return count;
    }

    std::string base_;
    std::string output_;
};

TEST_F(TrophyTest, WithoutPackageTheSixtyFourthUnlockGrantsPlatinum) {
    // Starts at 5, so the -1 that means "no platinum granted" has to be written by the call.
    int32_t platinum = 5;
    for (int id = 1; id <= 63; ++id) {
        ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, id, &platinum), 0) << id;
        EXPECT_EQ(platinum, -1);
    }
    EXPECT_EQ(g_trophy_notices.size(), 63u);
    ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, 64, &platinum), 0);
    EXPECT_EQ(platinum, 0);
    // The last unlock sends two notices, its own and then the platinum's, which makes 64 + 1.
    // Index 63 is therefore trophy 64 and index 64 is trophy 0, titled with the fallback text
    // because no names file exists.
    ASSERT_EQ(g_trophy_notices.size(), 65u);
    EXPECT_EQ(g_trophy_notices[63].id, 64u);
    EXPECT_EQ(g_trophy_notices[64].id, 0u);
    EXPECT_EQ(g_trophy_notices[64].title, "Trophy ID 0");
    EXPECT_EQ(reported(), 65u);
    // The store is a bare bitmap of 16 bytes: trophy id sits in bit id % 8 of byte id / 8. Id 64,
    // for example, is the lowest bit of byte 8. Ids 0 to 64 must be set and 65 to 127 clear.
    const std::string bytes = dat();
    ASSERT_EQ(bytes.size(), 16u);
    for (int id = 0; id < 128; ++id) {
        EXPECT_EQ((bytes[id / 8] >> (id % 8) & 1) != 0, id <= 64) << id;
    }
}

TEST_F(TrophyTest, PackageIdsDecideTheCountAndThePlatinum) {
    // Ids 0 to 40 make 41 trophies, so the platinum is due once 1 to 40 are unlocked, well before
    // the 64 needed without a package.
    install_package(make_package(numbered_entries(0, 40)));
    EXPECT_EQ(reported(), 41u);
    int32_t platinum = 5;
    for (int id = 1; id <= 40; ++id) {
        ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, id, &platinum), 0);
    }
    EXPECT_EQ(platinum, 0);
    EXPECT_EQ(g_trophy_notices.back().id, 0u);
    EXPECT_EQ(g_trophy_notices.back().icon, "icon0");
}

TEST_F(TrophyTest, PackageWithoutTrophyZeroNeverGrantsIt) {
    // The package lists only ids 1 to 3. Unlocking all of them grants nothing more, since there is
    // no trophy 0 to give.
    install_package(make_package(numbered_entries(1, 3)));
    int32_t platinum = 5;
    for (int id = 1; id <= 3; ++id) {
        ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, id, &platinum), 0);
        EXPECT_EQ(platinum, -1);
    }
    EXPECT_EQ(reported(), 3u);
    ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, 0, &platinum), 0);  // the game may still grant it
    EXPECT_EQ(platinum, -1);
    // Three unlocks and the explicit one for trophy 0 send one notice each, with no extra notice
    // for a platinum.
    EXPECT_EQ(g_trophy_notices.size(), 4u);
}

TEST_F(TrophyTest, RefusalsLeaveTheStoreAlone) {
    // The platinum pointer is optional: null is accepted on success here and on a refusal further
    // down.
    ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, 7, nullptr), 0);
    const std::string before = dat();
    int32_t platinum = 5;
    // Unlocking the same trophy twice has its own error code, and the store's bytes stay the same.
    EXPECT_EQ(sceNpTrophyUnlockTrophy(1, 1, 7, &platinum), static_cast<int32_t>(0x8055160C));
    EXPECT_EQ(dat(), before);
    // 128 is the first id that no longer fits the 128 bits of the store. The caller's platinum
    // value reads -1 after the refusals, so it is not left at its old 5.
    EXPECT_EQ(sceNpTrophyUnlockTrophy(1, 1, 128, &platinum), static_cast<int32_t>(0x80551604));
    EXPECT_EQ(platinum, -1);
    EXPECT_EQ(sceNpTrophyUnlockTrophy(1, 1, -1, nullptr), static_cast<int32_t>(0x80551604));
    uint8_t flags[16];
    uint32_t count = 0;
    EXPECT_EQ(sceNpTrophyGetTrophyUnlockState(0, 1, flags, &count), static_cast<int32_t>(0x80551604));
    EXPECT_EQ(sceNpTrophyGetTrophyUnlockState(1, 0, flags, &count), static_cast<int32_t>(0x80551604));
    EXPECT_EQ(sceNpTrophyGetTrophyUnlockState(1, 1, nullptr, &count), static_cast<int32_t>(0x80551604));
    EXPECT_EQ(sceNpTrophyCreateContext(nullptr), static_cast<int32_t>(0x80551604));
    EXPECT_EQ(sceNpTrophyDestroyContext(0), static_cast<int32_t>(0x80551604));
    // Destroying a handle succeeds even for one this test never created, whereas destroying
    // context 0 is refused.
    EXPECT_EQ(sceNpTrophyDestroyHandle(3), 0);
    EXPECT_EQ(trophy_disc_map_no_entry(), static_cast<int32_t>(0x81100004));
}

TEST_F(TrophyTest, IdentifiersComeFromTheSharedSequence) {
    // Drawing a handle directly fixes the starting point, so the test holds whatever number the
    // sequence has reached; the context and the trophy handle must take the next two.
    const uint32_t first = next_service_handle();
    int32_t context = 0;
    int32_t handle = 0;
    ASSERT_EQ(sceNpTrophyCreateContext(&context), 0);
    ASSERT_EQ(sceNpTrophyCreateHandle(&handle), 0);
    EXPECT_EQ(static_cast<uint32_t>(context), first + 1);
    EXPECT_EQ(static_cast<uint32_t>(handle), first + 2);
}

TEST_F(TrophyTest, ShortStoreFileStartsEmpty) {
    std::filesystem::create_directories(base_ + "/user");
    // If these 10 bytes were used, ids 0 to 79 would count as unlocked and the unlock of 3 would
    // be refused. Instead the short file is ignored and a full 16 bytes are written with only bit
    // 3 set, which is 0x08 in byte 0.
    write_whole_file(base_ + "/user/trophies.dat", std::string(10, '\xFF'));
    ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, 3, nullptr), 0);
    EXPECT_EQ(dat(), std::string("\x08", 1) + std::string(15, '\0'));
}

TEST_F(TrophyTest, NoticesCarryNamesAndIcons) {
    std::filesystem::create_directories(base_ + "/user");
    // The byte order mark is a literal of its own because a hex escape takes as many hex digits as
    // follow: written together, the 5 would become part of \xBF. The lines mix usable entries with
    // ones to skip, and of the two lines for id 8 the later one wins.
    write_whole_file(base_ + "/user/trophy_names.txt",
                     "\xEF\xBB\xBF" "5=Survivor | Reach wave 10\r\n"
                     "# 6=Comment\n"
                     "7 no equals\n"
                     "  8 anything = Eight  \n"
                     "8=Eight again|Later wins\n"
                     "9=|only a description\n"
                     "200=Too big\n");
    std::vector<PackageEntry> entries = numbered_entries(0, 9);
    // The offset is 2^64 - 3, so adding the size 8 wraps around to 5. A bounds check that simply
    // adds the two would take the entry for one inside the file. The unlock must still succeed,
    // only without an icon.
    entries[6].offset_override = ~uint64_t{0} - 2;  // wraps when added to its size
    entries[6].size_override = 8;
    install_package(make_package(entries));
    for (int id : {5, 6, 7, 8}) {
        ASSERT_EQ(sceNpTrophyUnlockTrophy(1, 1, id, nullptr), 0);
    }
    ASSERT_EQ(g_trophy_notices.size(), 4u);
    EXPECT_EQ(g_trophy_notices[0].title, "Survivor");
    EXPECT_EQ(g_trophy_notices[0].description, "Reach wave 10");
    EXPECT_EQ(g_trophy_notices[0].icon, "icon5");
    EXPECT_EQ(g_trophy_notices[1].title, "Trophy ID 6");
    EXPECT_EQ(g_trophy_notices[1].icon, "");
    EXPECT_EQ(g_trophy_notices[2].title, "Trophy ID 7");
    EXPECT_EQ(g_trophy_notices[3].title, "Eight again");
    EXPECT_EQ(g_trophy_notices[3].description, "Later wins");
    // The text count is printed during the unlocks, so the capture is taken here and a new one
    // started for TearDown to collect.
    output_ += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(output_.find("Runtime: trophies: 3 texts read from"), std::string::npos) << output_;
}

TEST(TrophyNamesTest, LineRules) {
    // Covers the limits of one line: ids go up to 127, blanks around id, name and description are
    // dropped, characters between the number and the equals sign are ignored, and a line whose
    // name is empty is refused. The description may be missing.
    struct Case {
        const char* line;
        bool ok;
        uint32_t id;
        std::string name;
        std::string description;
    } cases[] = {
        {"5=Survivor | Reach wave 10\n", true, 5, "Survivor", "Reach wave 10"},
        {"\xEF\xBB\xBF" "1=A", true, 1, "A", ""},
        {"#1=A", false, 0, "", ""},
        {"1 A", false, 0, "", ""},
        {"x=A", false, 0, "", ""},
        {"128=A", false, 0, "", ""},
        {"127=A|", true, 127, "A", ""},
        {"3=   ", false, 0, "", ""},
        {" \t12junk=Name  \r\n", true, 12, "Name", ""},
    };
    for (const Case& c : cases) {
        TrophyNameLine parsed{};
        EXPECT_EQ(parse_trophy_name_line(c.line, &parsed), c.ok) << c.line;
        // For a refused line only the return value counts; the contents of `parsed` are not
        // checked.
        if (c.ok) {
            EXPECT_EQ(parsed.id, c.id);
            EXPECT_EQ(parsed.name, c.name);
            EXPECT_EQ(parsed.description, c.description);
        }
    }
    TrophyNameLine parsed{};
    // Overlong texts are cut, not refused: 70 characters of name become 63 and 200 of description
    // become 159.
    const std::string long_line = "1=" + std::string(70, 'n') + "|" + std::string(200, 'd');
    ASSERT_TRUE(parse_trophy_name_line(long_line.c_str(), &parsed));
    EXPECT_EQ(parsed.name.size(), 63u);
    EXPECT_EQ(parsed.description.size(), 159u);
}

TEST_F(TrophyTest, UpdateFolderPackageWins) {
    // The two packages differ in size, so the count tells which was read: 41 would mean the game
    // folder, 10 means the update folder.
    install_package(make_package(numbered_entries(0, 40)));
    install_package(make_package(numbered_entries(0, 9)), "/update/sce_sys/trophy");
    set_update_folder((base_ + "/update").c_str());
    EXPECT_EQ(reported(), 10u);
    set_update_folder("");
}

TEST_F(TrophyTest, SecondPackagePathAndBadHeaders) {
    // This folder is the second place searched, and it is used here because the trophy folder does
    // not exist yet.
    install_package(make_package(numbered_entries(0, 4)), "/game/sce_sys");
    EXPECT_EQ(reported(), 5u);
    reset_trophy_store_for_test();
    std::string bad = make_package(numbered_entries(0, 4));
    // The good package stays in the second folder while a damaged one goes into the first. The
    // count of 65 shows that a bad header ends the search with the no-package set; it does not
    // fall through to the five trophies of the other file.
    bad[0] = 'X';
    install_package(bad, "/game/sce_sys/trophy");
    EXPECT_EQ(reported(), 65u);
    reset_trophy_store_for_test();
    bad = make_package(numbered_entries(0, 4));
    // Overwrites the entry size field at byte 20, leaving the rest of the header intact, so this
    // case reaches the entry size check and its own message.
    put_be(bad, 20, 300, 4);
    install_package(bad, "/game/sce_sys/trophy");
    EXPECT_EQ(reported(), 65u);
    output_ += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(output_.find("Runtime: trophies: unexpected trophy00.trp header\n"), std::string::npos);
    EXPECT_NE(output_.find("Runtime: trophies: unexpected trophy00.trp entry size\n"), std::string::npos);
}

// A child unlocking trophies one after another is killed while it saves: the file holds the
// old 16 bytes or the new ones, never fewer or a mix.
TEST_F(TrophyTest, KilledWriterLeavesWholeStore) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Empties the stdio buffers before the fork. Text still waiting in them would otherwise be
    // copied into the child and written a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The child's standard output goes into the pipe in place of the test's capture, which
        // lets the parent follow the unlock messages.
        dup2(pipe_fds[1], 1);
        for (int id = 1; id < 128; ++id) {
            sceNpTrophyUnlockTrophy(1, 1, id, nullptr);
            // Output to a pipe is buffered in blocks, so without the flush the parent would see
            // the message for trophy 20 much later than the unlock.
            std::fflush(stdout);
        }
        // Leaves without running exit handlers or destructors, which belong to the parent's test
        // run.
        _exit(0);
    }
    // The parent must give up its own write end, or fgets would never see the end of the stream if
    // the child stopped before trophy 20.
    close(pipe_fds[1]);
    FILE* lines = fdopen(pipe_fds[0], "r");
    char line[256];
    while (std::fgets(line, sizeof(line), lines) != nullptr &&
           std::strstr(line, "trophy 20 unlocked") == nullptr) {
    }
    // SIGKILL cannot be caught, so the child gets no chance to finish a save or tidy up. It keeps
    // unlocking until the signal lands, so the kill may fall at any step of a later save.
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that nothing can change the store while it is read
    // below.
    waitpid(child, &status, 0);
    std::fclose(lines);
    const std::string bytes = dat();
    ASSERT_EQ(bytes.size(), 16u);
    // Bits 1..k set, nothing else, for some k of at least 20.
    int k = 0;
    // Finds the end of the unbroken run that starts at bit 1. The bound of 128 keeps the index
    // inside the 16 bytes.
    while (k + 1 < 128 && (bytes[(k + 1) / 8] >> ((k + 1) % 8) & 1) != 0) {
        ++k;
    }
    EXPECT_GE(k, 20);
    for (int id = 0; id < 128; ++id) {
        EXPECT_EQ((bytes[id / 8] >> (id % 8) & 1) != 0, id >= 1 && id <= k) << id;
    }
    std::error_code ec;
    // A save cut short may leave its temporary file behind, so names with that prefix are allowed
    // beside the store. rfind with position 0 tests for a prefix.
    for (const auto& entry : std::filesystem::directory_iterator(base_ + "/user", ec)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "trophies.dat" || name.rfind(".trophies.dat.tmp", 0) == 0) << name;
    }
}

} // namespace
