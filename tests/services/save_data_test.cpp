// Save data on temporary user folders: mounting and its slots, parameters and icon, delete,
// the directory-name search, hostile names and damaged files, and the commit at the end.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "runtime/binder/nid_name_table.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/threads/wait_hook.h"
#include "runtime/services/save_data/save_names.h"
#include "tests/services/save_data_fixture.h"
#include "tests/support/counted_looks.h"

namespace {

using SaveDataTest = SaveDataFixture;

// Follows one save through its life: created, refused while held, unmounted, then mounted again as
// an existing save. The mount status tells the two successes apart, 1 for a save just created and
// 0 for one that was already there.
TEST_F(SaveDataTest, MountCreatesOnceAndRemountsExisting) {
    SaveDataMountResult result{};
    ASSERT_EQ(mount("SAVE0001", 0x24, &result), 0);
    EXPECT_STREQ(result.mount_point, "/savedata0");
    EXPECT_EQ(result.mount_status, 1u);
    struct stat info;
    ASSERT_EQ(stat((system("SAVE0001") + "/param.bin").c_str(), &info), 0);
    // The file holds one whole SaveDataParam and nothing else; SetParamFieldsAndErrors compares
    // the same file with sizeof(SaveDataParam).
    EXPECT_EQ(info.st_size, 1328);
    EXPECT_TRUE(path_exists(data("SAVE0001")));
    // The mount is a transaction until it is unmounted.
    EXPECT_TRUE(path_exists(backup("SAVE0001")));
    char host[512];
    // Translation works on the mount point alone: no file x was ever created in the save.
    ASSERT_EQ(guest_path_to_host("/savedata0/x", host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), data("SAVE0001") + "/x");

    // Held by this process: it exists for a mount that asks to create it, and is busy for
    // every other.
    EXPECT_EQ(mount("SAVE0001", 0x4), static_cast<int32_t>(0x809F0007));
    // The answer turns on bit 0x4: modes 0x4 and 0x24 carry it and get 0x809F0007, while 0x20 and
    // 0x2 lack it and get 0x809F000D.
    EXPECT_EQ(mount("SAVE0001", 0x24), static_cast<int32_t>(0x809F0007));
    EXPECT_EQ(mount("SAVE0001", 0x20), static_cast<int32_t>(0x809F000D));
    EXPECT_EQ(mount("SAVE0001", 0x2), static_cast<int32_t>(0x809F000D));
    ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    // The unmount ends the transaction, so the backup goes and the data stays. The slot is then
    // free, and a second unmount of the same point is an error.
    EXPECT_FALSE(path_exists(backup("SAVE0001")));
    EXPECT_EQ(sceSaveDataUmount("/savedata0"), static_cast<int32_t>(0x809F0008));

    ASSERT_EQ(mount("SAVE0001", 0x2, &result), 0);
    EXPECT_EQ(result.mount_status, 0u);
}

// One save is created and released first, so that the table can tell an existing name from a
// missing one. The remaining refusals come from the name or the user id, before the library itself
// is terminated at the end.
TEST_F(SaveDataTest, MountErrors) {
    ASSERT_EQ(mount("HAVE", 0x24), 0);
    ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    // These two names sit on either side of the length limit: 31 characters are accepted and 32
    // refused. With its terminator, a 31-character name exactly fills the 32-byte entries that the
    // directory search returns.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    struct Case {
        const char* name;
        uint32_t mode;
        int32_t user;
        uint32_t code;
    } cases[] = {
        {"HAVE", 0x4, 1, 0x809F0007},         {"MISSING", 0x1, 1, 0x809F0008},
        {"", 0x24, 1, 0x809F0000},            {".x", 0x24, 1, 0x809F0000},
        {"a/b", 0x24, 1, 0x809F0000},         {"a..b", 0x24, 1, 0x809F0000},
        {"\\x", 0x24, 1, 0x809F0000},         {name32.c_str(), 0x24, 1, 0x809F0000},
        {nullptr, 0x24, 1, 0x809F0000},       {"HAVE", 0x2, -1, 0x809F0011},
        {name31.c_str(), 0x24, 1, 0},
    };
    // The 31-character name is the one case that succeeds, and it stays mounted for the rest of
    // the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        EXPECT_EQ(static_cast<uint32_t>(mount(c.name, c.mode, nullptr, c.user)), c.code);
    }
    EXPECT_EQ(sceSaveDataMount2(nullptr, nullptr), static_cast<int32_t>(0x809F0000));
    ASSERT_EQ(sceSaveDataTerminate(), 0);
    EXPECT_EQ(sceSaveDataTerminate(), static_cast<int32_t>(0x809F0001));
    // HAVE still exists on disk, so this answer comes from the terminated library and not from the
    // save; it is the same code that the second terminate gets.
    EXPECT_EQ(mount("HAVE", 0x2), static_cast<int32_t>(0x809F0001));
}

// Sixteen saves may be mounted at once. The loop fills the slots with S0 to S15, and S16 is the
// one too many.
TEST_F(SaveDataTest, SeventeenthMountIsRefusedAndFreedSlotReused) {
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(mount(("S" + std::to_string(i)).c_str(), 0x24), 0) << i;
    }
    EXPECT_EQ(mount("S16", 0x24), static_cast<int32_t>(0x809F000C));
    // The refusal must leave nothing on disk, or a later search would list a save that was never
    // mounted.
    EXPECT_FALSE(path_exists(data("S16")));
    // A slot from the middle is freed, so getting /savedata5 back shows that the next mount takes
    // the gap.
    ASSERT_EQ(sceSaveDataUmount("/savedata5"), 0);
    SaveDataMountResult result{};
    ASSERT_EQ(mount("S16", 0x24, &result), 0);
    EXPECT_STREQ(result.mount_point, "/savedata5");
}

// The older entry point takes a different request type but hands out the same mount points through
// the same result type.
TEST_F(SaveDataTest, OldMountRequestShape) {
    SaveDataMount request{};
    request.user_id = 1;
    request.dir_name = "OLD";
    request.mount_mode = 0x24;
    SaveDataMountResult result{};
    ASSERT_EQ(sceSaveDataMount(&request, &result), 0);
    EXPECT_STREQ(result.mount_point, "/savedata0");
}

// Type 0 writes the whole record, type 1 the title and type 4 the user parameter. The record is
// filled first, so that the later single-field writes can be seen to leave the other fields alone.
TEST_F(SaveDataTest, SetParamFieldsAndErrors) {
    ASSERT_EQ(mount("SAVE0001", 0x24), 0);
    SaveDataParam full{};
    std::strcpy(full.title, "Old title");
    std::strcpy(full.subtitle, "Sub");
    std::strcpy(full.detail, "Detail");
    full.user_param = 7;
    ASSERT_EQ(sceSaveDataSetParam("/savedata0", 0, &full, sizeof(full)), 0);
    // Taken before the write and in whole seconds, so the later checks use "not earlier than": the
    // write may fall within the same second.
    const int64_t before = std::time(nullptr);
    // The size counts, not the string's end: 4 of the 9 characters are stored. The rest of the old
    // title must be cleared too; laying "Chap" over "Old title" without that would read back as
    // "Chaptitle".
    ASSERT_EQ(sceSaveDataSetParam("/savedata0", 1, "Chapter 3", 4), 0);
    SaveDataParam read{};
    // The save is still mounted here, so a parameter write can be read back without waiting for
    // the unmount.
    ASSERT_EQ(read_save_param(1, "SAVE0001", &read), 0);
    EXPECT_STREQ(read.title, "Chap");
    EXPECT_STREQ(read.subtitle, "Sub");
    EXPECT_STREQ(read.detail, "Detail");
    EXPECT_EQ(read.user_param, 7u);
    EXPECT_GE(read.modified_time, before);
    // The field inside the file also carries the time of the write.
    SaveDataParam raw{};
    // Reads the file without the library, so the check covers the stored field itself and not a
    // time that read_save_param might take from elsewhere.
    const std::string bytes = read_whole_file(system("SAVE0001") + "/param.bin");
    ASSERT_EQ(bytes.size(), sizeof(raw));
    std::memcpy(&raw, bytes.data(), sizeof(raw));
    EXPECT_GE(raw.modified_time, before);

    const uint32_t value = 0xABCD;
    ASSERT_EQ(sceSaveDataSetParam("/savedata0", 4, &value, 4), 0);
    ASSERT_EQ(read_save_param(1, "SAVE0001", &read), 0);
    EXPECT_EQ(read.user_param, 0xABCDu);

    struct Case {
        const char* mount_point;
        uint32_t type;
        const void* buffer;
        uint64_t size;
        uint32_t code;
    } cases[] = {
        {"/savedata0", 0, &full, sizeof(full) - 1, 0x809F0000},
        {"/savedata0", 4, &value, 3, 0x809F0000},
        {"/savedata0", 5, &value, 4, 0x809F0000},
        {"/savedata0", 1, nullptr, 4, 0x809F0000},
        {"/savedata1", 1, "x", 1, 0x809F0004},
        {"/savedata99", 1, "x", 1, 0x809F0004},
        {"/other", 1, "x", 1, 0x809F0004},
        {nullptr, 1, "x", 1, 0x809F0004},
    };
    // The first four cases name a mounted save but pass a wrong size, type or buffer and get
    // 0x809F0000. The last four pass a good title write to a point where nothing is mounted: a
    // free slot, a number beyond the slots, a foreign path and null, which get 0x809F0004.
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(sceSaveDataSetParam(c.mount_point, c.type, c.buffer, c.size)),
                  c.code)
            << c.type;
    }
    // A bad call left the record alone.
    ASSERT_EQ(read_save_param(1, "SAVE0001", &read), 0);
    EXPECT_STREQ(read.title, "Chap");
}

TEST_F(SaveDataTest, UnwritableParametersAndIconAreReported) {
    ASSERT_EQ(mount("SAVE0001", 0x24), 0);
    // A file where the system folder should be: nothing can be written below it.
    Platform::RemoveTree(system("SAVE0001").c_str());
    // The plain file takes the folder's own name, so param.bin and icon0.png have no folder to be
    // created in. The closing check shows that a failed write does not clear the obstacle away
    // either.
    write_whole_file(system("SAVE0001"), "not a folder");
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 1, "Title", 5), static_cast<int32_t>(0x809F000B));
    const char png[] = "PNG";
    SaveDataIcon icon{png, 0, 3};
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", &icon), static_cast<int32_t>(0x809F000B));
    EXPECT_EQ(read_whole_file(system("SAVE0001")), "not a folder");
}

TEST_F(SaveDataTest, SaveIconReplacesTheFile) {
    ASSERT_EQ(mount("SAVE0001", 0x24), 0);
    // The long icon goes first: writing 5 bytes over 5000 without cutting the file would leave
    // 4995 bytes of 'a' behind "short".
    const std::string first(5000, 'a');
    const std::string second = "short";
    SaveDataIcon icon{first.data(), 0, first.size()};
    ASSERT_EQ(sceSaveDataSaveIcon("/savedata0", &icon), 0);
    icon = {second.data(), 0, second.size()};
    ASSERT_EQ(sceSaveDataSaveIcon("/savedata0", &icon), 0);
    EXPECT_EQ(read_whole_file(system("SAVE0001") + "/icon0.png"), second);
    char path[720];
    ASSERT_EQ(save_icon_path(1, "SAVE0001", path, sizeof(path)), 0);
    EXPECT_EQ(std::string(path), system("SAVE0001") + "/icon0.png");
    // A name that would climb out of the title folder gives no path. This helper answers -1,
    // unlike the service calls with their 0x809F codes.
    EXPECT_EQ(save_icon_path(1, "../x", path, sizeof(path)), -1);
    SaveDataIcon no_buffer{nullptr, 0, 3};
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", &no_buffer), static_cast<int32_t>(0x809F0000));
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", nullptr), static_cast<int32_t>(0x809F0000));
    // The icon is a valid one here, so the refusal can only be about the mount point.
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata3", &icon), static_cast<int32_t>(0x809F0004));
}

// Adds two visible saves and one hidden folder to the fixture. SAVE0002 is made first, has the
// smaller user parameter (5 against 9) and the later time (2000 against 1000), so sorting by
// parameter gives the reverse of sorting by time.
class SaveSearchTest : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        make_save("SAVE0002", 5, 2000);
        make_save("SAVE0001", 9, 1000);
        ASSERT_EQ(mount("HIDDEN", 0x24), 0);
        ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
        // Mounting refuses names with a leading dot, so the hidden folder has to come from a
        // rename. HIDDEN's system folder keeps its old name; neither of the two may show up in a
        // search for "%".
        ASSERT_EQ(rename(data("HIDDEN").c_str(), (root_ + "/.hidden").c_str()), 0);
    }

    // A save whose param.bin holds the user parameter and carries the given time.
    void make_save(const char* name, uint32_t user_param, time_t seconds) {
        ASSERT_EQ(mount(name, 0x24), 0);
        ASSERT_EQ(sceSaveDataSetParam("/savedata0", 4, &user_param, 4), 0);
        ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
        // The time is set last, after the unmount, because a parameter write stamps the record
        // with the current time. The two entries are the access and the modification time.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (system(name) + "/param.bin").c_str(), times, 0), 0);
    }

    struct Found {
        uint32_t hits;
        uint32_t set;
        std::vector<std::string> names;
        std::vector<uint32_t> user_params;
    };

    // Runs one search and copies the answer into strings and vectors that outlive the local
    // buffers. The buffers hold 8 entries, so capacity must not exceed 8. A null title leaves the
    // choice to the title folder set in SetUp.
    Found search(const char* pattern, uint32_t key, uint32_t order, uint32_t capacity = 8,
                 const char* title = nullptr, int32_t* code = nullptr) {
        SaveDataDirNameSearchCond condition{};
        condition.user_id = 1;
        condition.title_id = title;
        condition.dir_name_pattern = pattern;
        condition.sort_key = key;
        condition.sort_order = order;
        char names[8][32];
        SaveDataParam params[8];
        SaveDataSearchInfo infos[8];
        // Filled with ones so that a block count the search fails to write shows up as 0xFFFFFFFF
        // instead of passing by chance.
        std::memset(infos, 0xFF, sizeof(infos));
        SaveDataDirNameSearchResult result{};
        result.dir_names = names;
        result.dir_names_capacity = capacity;
        result.params = params;
        result.infos = infos;
        const int32_t answer = sceSaveDataDirNameSearch(&condition, &result);
        if (code != nullptr) {
            *code = answer;
        }
        Found found{result.hit_count, result.set_count, {}, {}};
        // On a failed search the loop does not run, since the name and parameter buffers were
        // never initialised.
        for (uint32_t i = 0; answer == 0 && i < result.set_count; ++i) {
            found.names.emplace_back(names[i]);
            found.user_params.push_back(params[i].user_param);
            EXPECT_EQ(infos[i].blocks, 32768u);
            EXPECT_EQ(infos[i].free_blocks, 16384u);
        }
        return found;
    }
};

// Order 0 sorts upwards and order 1 downwards. An empty or null pattern lists both saves here,
// although match_save_dir_pattern lets an empty pattern match only an empty name. "SAVE00_" finds
// nothing because it stands for 7 characters and the names have 8, and "save%" because case
// counts.
TEST_F(SaveSearchTest, PatternsKeysAndCapacity) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* pattern;
        uint32_t key;
        uint32_t order;
        Names names;
    } cases[] = {
        {"SAVE%", 0, 0, {"SAVE0001", "SAVE0002"}},
        {"SAVE000_", 0, 1, {"SAVE0002", "SAVE0001"}},
        {"", 3, 1, {"SAVE0002", "SAVE0001"}},  // newest first
        {nullptr, 3, 0, {"SAVE0001", "SAVE0002"}},
        {"%", 1, 0, {"SAVE0002", "SAVE0001"}},  // user parameters 5, 9
        {"SAVE00_", 0, 0, {}},
        {"save%", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern != nullptr ? c.pattern : "null");
        const Found found = search(c.pattern, c.key, c.order);
        EXPECT_EQ(found.names, c.names);
        EXPECT_EQ(found.hits, c.names.size());
    }
    // With room for one entry the hit count still reports both matches, while the set count
    // reports what was written. The parameter 9 belongs to SAVE0001, the second save made, so the
    // entries are sorted before the list is cut.
    const Found one = search("SAVE%", 0, 0, 1);
    EXPECT_EQ(one.hits, 2u);
    EXPECT_EQ(one.set, 1u);
    EXPECT_EQ(one.user_params, std::vector<uint32_t>{9});
}

TEST_F(SaveSearchTest, HostileTitleIdsAreRefused) {
    // A title id may have 15 characters, so 16 is the shortest one that is too long. In a request
    // it is refused, whereas set_save_title_dir cuts a long name: the 20 letters below become the
    // first 15, ending in O.
    const std::string sixteen(16, 'T');
    for (const char* title : {"..", "../CUSA00001", "a/b", ".hidden", sixteen.c_str()}) {
        SCOPED_TRACE(title);
        int32_t code = 0;
        search("%", 0, 0, 8, title, &code);
        EXPECT_EQ(code, static_cast<int32_t>(0x809F0000));
        // The save name is valid and exists, so only the title id can cause the refusal; the check
        // after the loop shows that no delete went through.
        SaveDataDelete request{1, 0, title, "SAVE0001"};
        EXPECT_EQ(sceSaveDataDelete(&request), static_cast<int32_t>(0x809F0000));
    }
    EXPECT_TRUE(path_exists(data("SAVE0001")));
    // An empty title id means the title folder; another valid one, another (empty) root.
    EXPECT_EQ(search("%", 0, 0, 8, "").hits, 2u);
    EXPECT_EQ(search("%", 0, 0, 8, "CUSA99999").hits, 0u);

    // An unusable name replaces the title folder with "UNKNOWN" instead of keeping CUSA00001. The
    // setting is shared between tests, and SetUp sets it again for the next one.
    set_save_title_dir("../../escape");
    EXPECT_STREQ(save_title_dir(), "UNKNOWN");
    set_save_title_dir("");
    EXPECT_STREQ(save_title_dir(), "UNKNOWN");
    set_save_title_dir("ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(save_title_dir(), "ABCDEFGHIJKLMNO");
}

// The save is mounted when it is deleted, so a backup exists and has to go with the data and
// system folders; a backup left behind could bring the deleted save back.
TEST_F(SaveSearchTest, DeleteRemovesMountedSaveAndItsBackup) {
    ASSERT_EQ(mount("SAVE0001", 0x2), 0);
    SaveDataDelete request{1, 0, nullptr, "SAVE0001"};
    ASSERT_EQ(sceSaveDataDelete(&request), 0);
    EXPECT_FALSE(path_exists(data("SAVE0001")));
    EXPECT_FALSE(path_exists(system("SAVE0001")));
    EXPECT_FALSE(path_exists(backup("SAVE0001")));
    EXPECT_EQ(sceSaveDataDelete(&request), static_cast<int32_t>(0x809F0008));
    // Deleting does not free the slot. The game still unmounts as usual, and that succeeds
    // although the folders are gone.
    EXPECT_EQ(sceSaveDataUmount("/savedata0"), 0);
    EXPECT_EQ(search("%", 0, 0).names, std::vector<std::string>{"SAVE0002"});
    SaveDataDelete bad{1, 0, nullptr, "a/b"};
    EXPECT_EQ(sceSaveDataDelete(&bad), static_cast<int32_t>(0x809F0000));
    EXPECT_EQ(sceSaveDataDelete(nullptr), static_cast<int32_t>(0x809F0000));
}

// Damaged or planted files never hang or crash a reader; the search lists the save with what
// could be read, and the game's next write replaces the damage without following a link out of
// the save (the victim file stands for anything outside it).
TEST_F(SaveDataTest, DamagedParameterFiles) {
    const std::string victim = base_ + "/victim";
    write_whole_file(victim, "outside the save");
    struct Case {
        const char* what;
        std::string link_target;  // empty: plant with the function
        void (*plant)(const std::string& path);
    } cases[] = {
        {"short", "", [](const std::string& p) { write_whole_file(p, "tiny"); }},
        {"folder", "", [](const std::string& p) { mkdir(p.c_str(), 0777); }},
        {"fifo", "", [](const std::string& p) { mkfifo(p.c_str(), 0666); }},
        {"link out of the save", victim, nullptr},
        {"dangling link", base_ + "/nowhere/x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mount("BROKEN", 0x24), 0);
        const std::string param = system("BROKEN") + "/param.bin";
        // The good param.bin from the mount has to go first, because mkdir, mkfifo and symlink all
        // fail on a name that exists.
        Platform::RemoveTree(param.c_str());
        if (c.plant != nullptr) {
            c.plant(param);
        } else {
            ASSERT_EQ(symlink(c.link_target.c_str(), param.c_str()), 0);
        }
        SaveDataParam record;
        // The pattern makes untouched fields visible: a reader that failed without clearing the
        // record would leave 0x55555555 as the user parameter, not 0.
        std::memset(&record, 0x55, sizeof(record));
        EXPECT_EQ(read_save_param(1, "BROKEN", &record), -1);
        // The short file's four bytes "tiny" land at the start of the title, hence the 't', and
        // the fields beyond them read as zero. In the other cases nothing could be read, so the
        // title is empty.
        EXPECT_EQ(record.title[0], std::string(c.what) == "short" ? 't' : 0);
        EXPECT_EQ(record.user_param, 0u);

        SaveDataDirNameSearchCond condition{1, 0, nullptr, "BROKEN", 0, 0};
        char names[1][32];
        SaveDataParam params[1];
        SaveDataDirNameSearchResult result{};
        result.dir_names = names;
        result.dir_names_capacity = 1;
        result.params = params;
        ASSERT_EQ(sceSaveDataDirNameSearch(&condition, &result), 0);
        EXPECT_EQ(result.hit_count, 1u);

        // The planted folder is left out of the rewrite step; for the short file, the fifo and
        // both links, one title write must make the record readable again.
        if (std::string(c.what) != "folder") {
            ASSERT_EQ(sceSaveDataSetParam("/savedata0", 1, "Fixed", 5), 0);
            ASSERT_EQ(read_save_param(1, "BROKEN", &record), 0);
            EXPECT_STREQ(record.title, "Fixed");
        }
        ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
        // The save is deleted so that the next case mounts a newly created one under the same
        // name.
        SaveDataDelete request{1, 0, nullptr, "BROKEN"};
        ASSERT_EQ(sceSaveDataDelete(&request), 0);
    }
    EXPECT_EQ(read_whole_file(victim), "outside the save");
    // The dangling link points to a file in a folder that does not exist; neither the reads nor
    // the write may create that folder.
    EXPECT_FALSE(path_exists(base_ + "/nowhere"));
}

// A system folder replaced by a link to a folder outside the save: the parameters and the icon
// are refused rather than written there.
TEST_F(SaveDataTest, LinkedSystemFolderIsNotWrittenThrough) {
    ASSERT_EQ(mount("LINKED", 0x24), 0);
    const std::string outside = base_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    Platform::RemoveTree(system("LINKED").c_str());
    ASSERT_EQ(symlink(outside.c_str(), system("LINKED").c_str()), 0);
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 1, "Title", 5), static_cast<int32_t>(0x809F000B));
    const char png[] = "PNG";
    SaveDataIcon icon{png, 0, 3};
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", &icon), static_cast<int32_t>(0x809F000B));
    // An empty folder rules out partly written or temporary files as well as param.bin and
    // icon0.png.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// The time is the newest among the files of both the data and the system folder, nested ones
// included. The folder "a" was made just now, so its own time is far later than 5000; the answer
// 5000 shows that folders do not count.
TEST_F(SaveDataTest, ModifiedTimeIsTheNewestFile) {
    ASSERT_EQ(mount("TIMED", 0x24), 0);
    ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    mkdir((data("TIMED") + "/a").c_str(), 0777);
    write_whole_file(data("TIMED") + "/a/file", "x");
    const auto set_time = [](const std::string& path, time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    set_time(system("TIMED") + "/param.bin", 1000);
    set_time(data("TIMED") + "/a/file", 5000);
    EXPECT_EQ(save_modified_time(1, "TIMED"), 5000);
    // The newest file now lies in the system folder: 9000 there beats 5000 in the data folder.
    set_time(system("TIMED") + "/param.bin", 9000);
    EXPECT_EQ(save_modified_time(1, "TIMED"), 9000);
    EXPECT_EQ(save_modified_time(1, "MISSING"), 0);
    // Joined to the title folder, this name would lead back to that same folder, which does exist,
    // so the 0 comes from refusing the name.
    EXPECT_EQ(save_modified_time(1, "../CUSA00001"), 0);
}

// '%' stands for a run of characters, possibly empty, and '_' for exactly one, which is why
// "SAVE_" does not match "SAVE". In "aXbYbZc" the second '%' has to run past a further 'b', taking
// "YbZ", before the final 'c' fits.
TEST(SaveNamesTest, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"SAVE%", "SAVE0001", true},  {"SAVE%", "SAVE", true},     {"SAVE_", "SAVE", false},
        {"%1", "SAVE0001", true},     {"%0%0%", "SAVE0001", true}, {"%X%", "SAVE0001", false},
        {"S_V_%", "SAVE0001", true},  {"", "", true},              {"", "A", false},
        {"%%%", "", true},            {"a%b%c", "aXbYbZc", true},  {"a%b%c", "aXbYbZ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_save_dir_pattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
    // Long runs of '%' against a near miss finish at once instead of backtracking for ever.
    const std::string many(300, '%');
    EXPECT_FALSE(match_save_dir_pattern((many + "b").c_str(), std::string(31, 'a').c_str()));
}

// The commit at exit or window close waits for the game's open files and leaves a save that
// is still written to for the restore.
TEST_F(SaveDataTest, CommitWaitsForFilesOpenForWriting) {
    ASSERT_EQ(mount("OPEN", 0x24), 0);
    // The writer opens first because it creates the file; the reader's flags do not ask for that.
    const int32_t writer = guest_file_open("/savedata0/slot.dat", kGuestOpenWriteOnly | kGuestOpenCreate);
    ASSERT_GE(writer, 3);
    const int32_t reader = guest_file_open("/savedata0/slot.dat", 0);
    ASSERT_GE(reader, 3);
    // Only the writer counts, though two files are open. The second query shows that "/savedata"
    // is not taken as a prefix of "/savedata0".
    EXPECT_EQ(guest_files_open_for_writing("/savedata0"), 1u);
    EXPECT_EQ(guest_files_open_for_writing("/savedata"), 0u);
    testing::internal::CaptureStdout();
    // With a wait of 0 the commit gives up at once, says which save is still in use and keeps its
    // backup for a later restore.
    commit_mounted_saves("test", 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("'OPEN' still has files open for writing"),
              std::string::npos);
    EXPECT_TRUE(path_exists(backup("OPEN")));
    ASSERT_EQ(guest_file_close(writer), 0);
    // The reader is still open at this point, and the commit goes through all the same.
    commit_saves_at_window_close();
    EXPECT_FALSE(path_exists(backup("OPEN")));
    ASSERT_EQ(guest_file_close(reader), 0);
    // The commit removed the backup but left the save mounted, so the game's own unmount still
    // finds its slot.
    EXPECT_EQ(sceSaveDataUmount("/savedata0"), 0);
}

// Lets the wait hook, a lambda without captures, reach the counter that lives in the test below.
// It must be set before the hook is installed, and the hook removed before that counter goes out
// of scope.
TestSupport::CountedLooks* g_commit_looks = nullptr;

// A game thread that closes its save file late: the commit sleeps until the close.
TEST_F(SaveDataTest, CommitSleepsUntilTheLastWriterCloses) {
    ASSERT_EQ(mount("LATE", 0x24), 0);
    const int32_t writer = guest_file_open("/savedata0/slot.dat", kGuestOpenWriteOnly | kGuestOpenCreate);
    ASSERT_GE(writer, 3);
    TestSupport::CountedLooks looks;
    g_commit_looks = &looks;
    set_wait_sleep_hook_for_test([] { g_commit_looks->Look(); });
    auto commit = std::async(std::launch::async, [] { commit_mounted_saves("test", 10'000); });
    // The file may be closed only after the commit has reached its wait; closed earlier, the test
    // would pass without any sleep.
    EXPECT_TRUE(looks.WaitFor(1, std::chrono::seconds(10)));
    // A second look while the file is still open would mean that the commit polls instead of
    // waiting to be woken.
    EXPECT_FALSE(looks.WaitFor(2, TestSupport::kPollShowsWithin))
        << "the commit looked again with the file still open";
    ASSERT_EQ(guest_file_close(writer), 0);
    // Joins the commit's thread before the hook is taken away, so the hook is not cleared under a
    // running wait.
    commit.get();
    set_wait_sleep_hook_for_test(nullptr);
    EXPECT_EQ(looks.Looks(), 1);
    EXPECT_FALSE(path_exists(backup("LATE"))) << "committed after the close";
    EXPECT_EQ(sceSaveDataUmount("/savedata0"), 0);
}

TEST_F(SaveDataTest, StatisticsAndLookup) {
    EXPECT_EQ(lookup_save_data_natives(nid_import_name("sceSaveDataMount2", "libSceSaveData").c_str()),
              reinterpret_cast<void*>(&sceSaveDataMount2));
    EXPECT_EQ(lookup_save_data_natives(nid_import_name("sceSaveDataDirNameSearch", "libSceSaveData").c_str()),
              reinterpret_cast<void*>(&sceSaveDataDirNameSearch));
    ASSERT_EQ(mount("COUNTED", 0x24), 0);
    // Capturing starts after the mount so that the text compared below holds the statistics line
    // alone. The exact counts rely on SetUp's reset: one mount and the one backup made for it.
    testing::internal::CaptureStdout();
    print_save_data_statistics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data mounts=1, memory writes=0, backups=1\n");
}

} // namespace
