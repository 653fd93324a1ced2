#pragma once
// The save-data library (libSceSaveData): 16 mount slots over save folders in the user folder,
// each mount kept as a transaction with a backup (see save_backup.h), parameters and icon,
// delete and the directory-name search; and the three reads the save-data dialog uses.
#include <cstddef>
#include <cstdint>

#include "runtime/services/save_data/save_param.h"

inline constexpr int32_t kSaveDataErrorParameter = static_cast<int32_t>(0x809F0000);
inline constexpr int32_t kSaveDataErrorNotInitialized = static_cast<int32_t>(0x809F0001);
inline constexpr int32_t kSaveDataErrorNotMounted = static_cast<int32_t>(0x809F0004);
inline constexpr int32_t kSaveDataErrorExists = static_cast<int32_t>(0x809F0007);
inline constexpr int32_t kSaveDataErrorNotFound = static_cast<int32_t>(0x809F0008);
inline constexpr int32_t kSaveDataErrorInternal = static_cast<int32_t>(0x809F000B);
inline constexpr int32_t kSaveDataErrorMountFull = static_cast<int32_t>(0x809F000C);
inline constexpr int32_t kSaveDataErrorBusy = static_cast<int32_t>(0x809F000D);
inline constexpr int32_t kSaveDataErrorUser = static_cast<int32_t>(0x809F0011);

inline constexpr uint32_t kSaveMountReadOnly = 0x1;
inline constexpr uint32_t kSaveMountCreate = 0x4;
inline constexpr uint32_t kSaveMountCreateIfMissing = 0x20;

// Guest records (little-endian, 64-bit guest pointers).
struct SaveDataMount2 {
    int32_t user_id;
    uint32_t pad0;
    const char* dir_name;
    uint64_t blocks;
    uint32_t mount_mode;
};
struct SaveDataMount {
    int32_t user_id;
    uint32_t pad0;
    const void* title_id;  // not read
    const char* dir_name;
    const void* fingerprint;  // not read
    uint64_t blocks;
    uint32_t mount_mode;
};
struct SaveDataMountResult {
    char mount_point[16];
    uint8_t reserved[12];
    uint32_t mount_status;
    uint8_t rest[32];
};
struct SaveDataIcon {
    const void* buffer;
    uint64_t buffer_size;  // not read
    uint64_t data_size;
};
struct SaveDataDelete {
    int32_t user_id;
    uint32_t pad0;
    const char* title_id;
    const char* dir_name;
};
struct SaveDataDirNameSearchCond {
    int32_t user_id;
    uint32_t pad0;
    const char* title_id;
    const char* dir_name_pattern;
    uint32_t sort_key;
    uint32_t sort_order;
};
struct SaveDataSearchInfo {
    uint64_t blocks;
    uint64_t free_blocks;
    uint8_t reserved[32];
};
struct SaveDataDirNameSearchResult {
    uint32_t hit_count;
    uint32_t pad0;
    char (*dir_names)[32];
    uint32_t dir_names_capacity;
    uint32_t set_count;
    SaveDataParam* params;
    SaveDataSearchInfo* infos;
};
static_assert(sizeof(SaveDataMountResult) == 64);
static_assert(offsetof(SaveDataMount, mount_mode) == 40);
static_assert(offsetof(SaveDataMount2, mount_mode) == 24);
static_assert(offsetof(SaveDataDirNameSearchCond, sort_order) == 28);
static_assert(offsetof(SaveDataDirNameSearchResult, infos) == 32);
static_assert(sizeof(SaveDataSearchInfo) == 48);

int32_t sceSaveDataInitialize(const void* params);
int32_t sceSaveDataInitialize3(const void* params);
int32_t sceSaveDataTerminate();
int32_t sceSaveDataMount2(const SaveDataMount2* request, SaveDataMountResult* result);
int32_t sceSaveDataMount(const SaveDataMount* request, SaveDataMountResult* result);
int32_t sceSaveDataUmount(const char* mount_point);
int32_t sceSaveDataSetParam(const char* mount_point, uint32_t type, const void* buffer,
                            uint64_t buffer_size);
int32_t sceSaveDataSaveIcon(const char* mount_point, const SaveDataIcon* icon);
int32_t sceSaveDataDelete(const SaveDataDelete* request);
int32_t sceSaveDataDirNameSearch(const SaveDataDirNameSearchCond* condition,
                                 SaveDataDirNameSearchResult* result);

// The binder's lookup of the 10 natives.
void* lookup_save_data_natives(const char* import_name);

// The title folder of every mount: at most 15 characters of a valid folder name, "UNKNOWN"
// for one that is not (it would lead outside the save root); null or empty changes nothing.
void set_save_title_dir(const char* text);
const char* save_title_dir();

// The reads of the save-data dialog. Each validates the name first.
int read_save_param(int32_t user_id, const char* dir_name, SaveDataParam* record);
int save_icon_path(int32_t user_id, const char* dir_name, char* buffer, size_t buffer_size);
int64_t save_modified_time(int32_t user_id, const char* dir_name);

// Restores every save of the title folder left mid-mount by a process that has ended, for each
// user folder present; a save another running process holds is left alone. Called at start.
void recover_interrupted_saves();

// Commits every mounted save none of whose files is open for writing, waiting up to
// `wait_ms` for open ones; a save still written to is left for the restore at the next start,
// and says so. The slots stay (the process is ending). Called at the game's exit and when the
// window closes.
void commit_mounted_saves(const char* occasion, int wait_ms);
// The window-close hook of the GPU start bridge: the commit above, before the window thread
// ends the process.
void commit_saves_at_window_close();
// How long the exit and the window close wait for the game's open save files.
inline constexpr int kSaveCommitWaitMs = 2000;

// "Runtime: save data mounts=%zu, memory writes=%zu, backups=%zu".
void print_save_data_statistics();

// Tests: every slot freed (mounts removed, backups left as they are), flags and counters
// cleared, the title folder "UNKNOWN".
void reset_save_data_for_test();
