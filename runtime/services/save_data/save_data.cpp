/*
 * Implements a guest program's save-data calls on host folders, treating each mounted save as a
 * transaction. A mount takes the save's lock, puts back any backup left behind, makes a fresh
 * backup and maps the data folder to a "/savedataN" path; the unmount, or the commit at exit,
 * commits that backup. The parameter and icon calls find their save through the mount point, while
 * delete, search and the dialog reads build the folder paths from user, title and name. The slot
 * table is shared by all of these calls and guarded by one mutex; the current title has a mutex of
 * its own. Functions ending in _locked expect the caller to hold the save mutex.
 */
#include "runtime/services/save_data/save_data.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include "runtime/binder/library_table.h"
#include "runtime/crt/process_natives.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/threads/wait_hook.h"
#include "runtime/services/save_data/save_backup.h"
#include "runtime/services/save_data/save_lock.h"
#include "runtime/services/save_data/save_names.h"

namespace {

constexpr int kSlotCount = 16;
// Longest accepted path lengths in characters, without the terminating null. A path over its limit
// is refused, not cut, since a cut path would name a different folder.
constexpr size_t kRootLimit = 599;
constexpr size_t kFolderLimit = 639;
constexpr size_t kSystemLimit = 679;
constexpr size_t kFileLimit = 699;
constexpr size_t kTitleDirSize = 16;
constexpr uint64_t kDefaultBlocks = 0x8000;
constexpr uint64_t kSearchBlocks = 32768;
constexpr uint64_t kSearchFreeBlocks = 16384;
// Folder levels read when looking for the newest file: the data folder is level 0, so files up to
// four folders below it count and deeper ones do not.
constexpr int kModifiedTimeDepth = 5;
constexpr size_t kWalkPathLimit = 1024;

// One mount. The other fields mean something only while in_use is true, and a slot is freed by
// assigning a whole default slot, so a new field needs a default that suits a free slot.
struct SaveMountSlot {
    bool in_use = false;
    bool committed = false;  // by the exit or the window close; the process is ending
    int32_t user_id = 0;
    uint64_t blocks = 0;
    // Copied at mount time, so a later change of the title folder does not move a save that is
    // already mounted.
    SaveFolders folders;
    char mount_point[16] = "";
    int lock_fd = -1;  // the save's lock, held for the life of the mount
};

// Guards g_slots and is held across the file work of mounts, unmounts, deletes and recovery, so
// these run one at a time within the process. Where the title mutex is needed as well, it is taken
// second, as in reset_save_data_for_test; keep that order to avoid a deadlock.
std::mutex g_save_mutex;
SaveMountSlot g_slots[kSlotCount];
// Set and cleared by the guest's initialize and terminate calls. The dialog reads, the recovery
// and the commit at exit do not look at it.
std::atomic<bool> g_initialized{false};
std::mutex g_title_mutex;
char g_title_dir[kTitleDirSize] = "UNKNOWN";
// Counters for the statistics line only. Nothing is ordered by them, so relaxed access is enough.
std::atomic<size_t> g_mounts{0};
std::atomic<size_t> g_backups{0};

bool save_trace_on() {
    // The environment is read once, on the first traced call; a later change has no effect. Only
    // the first character counts, so "1" and "10" both turn the trace on.
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_SAVE_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Hands the result straight back so that a native can log and return in one statement. Errors are
// negative as int32_t, and the cast prints them in their usual form, such as 0x809f0000.
int32_t traced(const char* name, const std::string& arguments, int32_t result) {
    if (save_trace_on()) {
        std::printf("Save trace: %s(%s) -> 0x%x\n", name, arguments.c_str(),
                    static_cast<uint32_t>(result));
    }
    return result;
}

std::string text_or_null(const char* text) {
    // The length is bounded, so a guest string without a terminator is not read beyond
    // kGuestPathLimit characters.
    return text != nullptr ? std::string(text, strnlen(text, kGuestPathLimit)) : "null";
}

// Returns a copy made under the lock, so the caller's text stays whole if the title is set again
// meanwhile.
std::string current_title_dir() {
    std::lock_guard lock(g_title_mutex);
    return g_title_dir;
}

// A title id of a request: given and not empty, it must be a valid folder name of at most 15
// characters; anything else would name a folder outside the save root. False for a bad one.
bool request_title(const char* title_id, std::string* title) {
    // A request without a title id means the title folder set for this process.
    if (title_id == nullptr || title_id[0] == '\0') {
        *title = current_title_dir();
        return true;
    }
    // The bounded length test comes first: 15 characters pass, 16 or more are refused, and the
    // name check then runs only on text known to end within 16 bytes.
    if (strnlen(title_id, kTitleDirSize) >= kTitleDirSize || !save_dir_name_valid(title_id)) {
        return false;
    }
    *title = title_id;
    return true;
}

bool make_root(int32_t user_id, const std::string& title, std::string* root) {
    char buffer[kRootLimit + 2];
    // For user 1 and title "UNKNOWN" this gives "<user folder>/savedata/1/UNKNOWN". snprintf
    // returns the length the full text would have, so a path that did not fit shows up as n above
    // kRootLimit and is refused.
    const int n = std::snprintf(buffer, sizeof(buffer), "%s/savedata/%d/%s", guest_user_dir(),
                                user_id, title.c_str());
    if (n < 0 || static_cast<size_t>(n) > kRootLimit) {
        return false;
    }
    *root = buffer;
    return true;
}

// Fills in the paths of one save without touching the disk. The name must have passed
// save_dir_name_valid first, because it is joined to the root as it stands. On false the folders
// may be partly filled and must not be used.
bool make_folders(int32_t user_id, const std::string& title, const char* name,
                  SaveFolders* folders) {
    if (!make_root(user_id, title, &folders->root)) {
        return false;
    }
    folders->name = name;
    folders->data = folders->root + "/" + name;
    // The system and backup folders lie beside the data folder, not in it: "SAVE01" goes with
    // "SAVE01.sce_sys" and "SAVE01.sce_backup". The guest mount maps only the data folder, so the
    // other two are not part of it.
    folders->system = folders->data + ".sce_sys";
    folders->backup = folders->data + ".sce_backup";
    // With data at its limit of 639 characters, system has 647 and its param.bin path 657, so the
    // first test is the one that decides.
    return folders->data.size() <= kFolderLimit && folders->system.size() <= kSystemLimit &&
           folders->system.size() + std::strlen("/param.bin") <= kFileLimit;
}

bool is_folder(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a symbolic link to a folder counts as no folder, as does a
    // path that is missing or cannot be examined.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The slot of a mount point: "/savedata" and leading decimal digits (none read as 0) up to
// 15, in use. -1 otherwise. Called under the save mutex.
int slot_of_mount_point(const char* mount_point) {
    if (mount_point == nullptr || std::strncmp(mount_point, "/savedata", 9) != 0) {
        return -1;
    }
    // Text after the digits is ignored, so "/savedata12/a.bin" gives slot 12. Leaving as soon as
    // the number reaches 16 also keeps a long run of digits from overflowing the int.
    int number = 0;
    for (const char* p = mount_point + 9; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        if (number >= kSlotCount) {
            return -1;
        }
    }
    return g_slots[number].in_use ? number : -1;
}

// Compares whole data paths, which contain the user and the title, so saves of the same name under
// another user or title do not clash.
bool held_by_mount_locked(const std::string& data) {
    return std::any_of(std::begin(g_slots), std::end(g_slots), [&](const SaveMountSlot& slot) {
        return slot.in_use && slot.folders.data == data;
    });
}

// Puts back the save's backup; the caller holds the save's lock, so a backup found here was
// left by a process that ended mid-mount.
void restore_interrupted_locked(const SaveFolders& folders) {
    if (!is_folder(folders.backup)) {
        return;
    }
    // A result of 1 means a backup was put back and a negative one that it failed with errno set;
    // anything else passes without a message. A failure is only reported, and the caller carries
    // on.
    const int restored = restore_save_backup(folders);
    if (restored == 1) {
        std::printf("Runtime: save data '%s' was left mid-write; restored as it was before its "
                    "mount\n",
                    folders.name.c_str());
    } else if (restored < 0) {
        std::printf("Runtime: save data '%s' was left mid-write and could not be restored yet "
                    "(%s); its backup stays\n",
                    folders.name.c_str(), std::strerror(errno));
    }
}

// A backup that no mount of this process holds and whose lock is free was left by a process
// that ended mid-mount. A save another live process holds is left alone: its backup is that
// process's transaction, not a leftover.
void recover_save_locked(const SaveFolders& folders) {
    if (held_by_mount_locked(folders.data) || !is_folder(folders.backup)) {
        return;
    }
    int lock = -1;
    // The lock is held across the restore, so no other process using these locks can mount the
    // save halfway through it. If it cannot be had, the backup stays for a later attempt.
    if (take_save_lock(folders, &lock) != 0) {
        return;
    }
    restore_interrupted_locked(folders);
    release_save_lock(folders, lock);
}

// Every backup of one save root, and the hidden leftovers beside them.
void recover_root_locked(int32_t user_id, const std::string& title, const std::string& root) {
    DIR* listing = opendir(root.c_str());
    if (listing == nullptr) {
        return;
    }
    // Names are collected and the listing closed before any work starts, because restoring backups
    // and probing locks change the entries of this same folder.
    std::vector<std::string> names;
    std::vector<std::string> lock_names;
    constexpr std::string_view kBackupSuffix = ".sce_backup";
    constexpr std::string_view kLockSuffix = ".sce_lock";
    while (const dirent* entry = readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        // The suffix is cut to get the save's name: "SAVE01.sce_backup" gives "SAVE01", and
        // ".SAVE01.sce_lock", whose leading dot goes too, gives the same. The size tests demand at
        // least one character of name, so a bare suffix is passed over.
        if (entry_name.size() > kBackupSuffix.size() && entry_name.ends_with(kBackupSuffix)) {
            names.emplace_back(entry_name.substr(0, entry_name.size() - kBackupSuffix.size()));
        } else if (entry_name.size() > kLockSuffix.size() + 1 && entry_name[0] == '.' &&
                   entry_name.ends_with(kLockSuffix)) {
            lock_names.emplace_back(entry_name.substr(1, entry_name.size() - 1 - kLockSuffix.size()));
        }
    }
    closedir(listing);
    for (const std::string& name : names) {
        SaveFolders folders;
        // Names read from the disk get the same checks as names from the guest, since other files
        // may lie in the root.
        if (save_dir_name_valid(name.c_str()) && make_folders(user_id, title, name.c_str(), &folders)) {
            recover_save_locked(folders);
        }
    }
    // A lock file nobody holds was left by a process that ended after its commit; probing it
    // removes it.
    for (const std::string& name : lock_names) {
        SaveFolders folders;
        if (save_dir_name_valid(name.c_str()) && make_folders(user_id, title, name.c_str(), &folders) &&
            !held_by_mount_locked(folders.data)) {
            save_locked_elsewhere(folders);
        }
    }
    // The callback answers true for a save in use, whether mounted here or locked by another
    // process. The slot table is asked first, so the lock of a save mounted here is not probed.
    remove_save_leftovers(root, [&](const std::string& name) {
        SaveFolders folders;
        return save_dir_name_valid(name.c_str()) &&
               make_folders(user_id, title, name.c_str(), &folders) &&
               (held_by_mount_locked(folders.data) || save_locked_elsewhere(folders));
    });
}

std::string mount_arguments(const char* dir_name, uint32_t mode) {
    char text[64];
    std::snprintf(text, sizeof(text), ", mode 0x%x", mode);
    return text_or_null(dir_name) + text;
}

// Stamps the record with the current time just before writing, so a modified_time supplied by the
// caller, even within a whole record, is replaced.
int32_t write_param_locked(const SaveFolders& folders, SaveDataParam* record) {
    record->modified_time = static_cast<int64_t>(std::time(nullptr));
    return replace_save_file(folders.system + "/param.bin", record, sizeof(*record)) == 0
               ? 0
               : kSaveDataErrorInternal;
}

// Shared by both mount calls. The order of the checks decides which error a request with several
// faults gets: a null request is a parameter error even before initialization, while a bad name is
// reported only after the initialized and user checks.
int32_t mount_save_data(const SaveDataMount2* request, SaveDataMountResult* result) {
    if (request == nullptr) {
        return kSaveDataErrorParameter;
    }
    if (!g_initialized.load(std::memory_order_acquire)) {
        return kSaveDataErrorNotInitialized;
    }
    if (request->user_id < 0) {
        return kSaveDataErrorUser;
    }
    if (request->dir_name == nullptr || result == nullptr || !save_dir_name_valid(request->dir_name)) {
        return kSaveDataErrorParameter;
    }
    SaveFolders folders;
    // The title is read before the save mutex is taken, so the title mutex is not nested inside it
    // here.
    if (!make_folders(request->user_id, current_title_dir(), request->dir_name, &folders)) {
        return kSaveDataErrorParameter;
    }
    const uint32_t mode = request->mount_mode;
    bool created = false;
    int slot = -1;
    {
        std::lock_guard lock(g_save_mutex);
        const bool create = (mode & kSaveMountCreate) != 0;
        const bool may_create = (mode & (kSaveMountCreate | kSaveMountCreateIfMissing)) != 0;
        // A save this process holds exists, and is busy for any mount that does not ask to
        // create it.
        if (held_by_mount_locked(folders.data)) {
            return create ? kSaveDataErrorExists : kSaveDataErrorBusy;
        }
        // Without a root there can be no save, and answering here keeps a plain mount from
        // creating folders. The lock file lives in the root, so a mount that may create makes the
        // root before taking the lock.
        if (!may_create && !is_folder(folders.root)) {
            return kSaveDataErrorNotFound;
        }
        if (may_create && make_save_folders(folders.root) != 0) {
            return kSaveDataErrorInternal;
        }
        int save_lock = -1;
        if (const int error = take_save_lock(folders, &save_lock)) {
            if (error == EWOULDBLOCK) {
                // Another live runtime holds the save: its backup is its own transaction.
                return create && is_folder(folders.data) ? kSaveDataErrorExists : kSaveDataErrorBusy;
            }
            std::printf("Runtime: save data '%s' not mounted: its lock file cannot be made (%s)\n",
                        folders.name.c_str(), std::strerror(error));
            return kSaveDataErrorInternal;
        }
        // From here on the save's lock is held, so each failure has to leave through this helper;
        // a plain return would keep the save locked with no slot to release it. On success the
        // lock passes to the slot.
        const auto refuse = [&](int32_t code) {
            release_save_lock(folders, save_lock);
            return code;
        };
        // Runs before the existence test because putting back a backup can change whether the data
        // folder is there. It must also precede make_save_backup, so that the new backup starts
        // from the restored state.
        restore_interrupted_locked(folders);
        const bool exists = is_folder(folders.data);
        // The mode decides what an existing or missing folder means: 0x4 refuses an existing save,
        // 0x20 mounts it or creates a missing one, and a mode with neither bit, such as 0x1, needs
        // it to exist.
        if (create && exists) {
            return refuse(kSaveDataErrorExists);
        }
        if (!exists && !may_create) {
            return refuse(kSaveDataErrorNotFound);
        }
        // Takes the lowest free slot, so a freed number is handed out again: with 0 and 2 in use,
        // the next mount is "/savedata1".
        for (int i = 0; i < kSlotCount && slot < 0; ++i) {
            slot = g_slots[i].in_use ? -1 : i;
        }
        if (slot < 0) {
            return refuse(kSaveDataErrorMountFull);
        }
        created = !exists;
        // Made before anything in the save is changed or the guest can reach it, so every later
        // step can be undone from it. The created flag tells it that there was no save before this
        // mount.
        if (const int error = make_save_backup(folders, created)) {
            std::printf("Runtime: save data '%s' not mounted: no backup could be made (%s)\n",
                        folders.name.c_str(), std::strerror(error));
            return refuse(kSaveDataErrorInternal);
        }
        g_backups.fetch_add(1, std::memory_order_relaxed);
        // The slot still counts as free until in_use is set below, so a failure before that leaves
        // nothing in the table to undo.
        SaveMountSlot& entry = g_slots[slot];
        std::snprintf(entry.mount_point, sizeof(entry.mount_point), "/savedata%u",
                      static_cast<unsigned>(slot) % kSlotCount);
        bool ready = true;
        // A new save gets its data folder, its system folder and a zeroed parameter record that
        // carries only the time. The chain stops at the first failure.
        if (created) {
            SaveDataParam record{};
            ready = make_save_folders(folders.data) == 0 && make_save_folders(folders.system) == 0 &&
                    write_param_locked(folders, &record) == 0;
        }
        // On failure the backup is put back before the lock is released, so no other process can
        // take the save while it is half made.
        if (!ready || add_guest_mount(entry.mount_point, folders.data.c_str()) != 0) {
            restore_save_backup(folders);
            return refuse(kSaveDataErrorInternal);
        }
        entry.in_use = true;
        entry.lock_fd = save_lock;
        entry.committed = false;
        entry.user_id = request->user_id;
        entry.blocks = request->blocks != 0 ? request->blocks : kDefaultBlocks;
        entry.folders = folders;
        // Clears the reserved bytes of the guest's record too, so that no stale content remains in
        // them. It is written only on success; a refused mount leaves it untouched.
        std::memset(result, 0, sizeof(*result));
        std::memcpy(result->mount_point, entry.mount_point, sizeof(result->mount_point));
        result->mount_status = created ? 1 : 0;
        g_mounts.fetch_add(1, std::memory_order_relaxed);
    }
    if (verbose_enabled()) {
        std::printf("Runtime: save data '%s' mounted at /savedata%d (%s%s)\n",
                    folders.name.c_str(), slot, created ? "created" : "existing",
                    (mode & kSaveMountReadOnly) != 0 ? ", read-only" : "");
    }
    return 0;
}

// A search hit copied out of the listing, so that sorting and filling the result can happen after
// the directory is closed.
struct SearchHit {
    char name[kSaveDirNameSize];
    SaveDataParam param;
};

// Raises *newest to the latest modification time, in seconds, of the regular files below the
// folder; it never lowers it, so the caller sets the starting value. Whatever cannot be read is
// skipped. lstat keeps links from being followed or counted, so a link to a parent folder cannot
// cause a loop.
void walk_newest(const std::string& folder, int depth, int64_t* newest) {
    if (depth >= kModifiedTimeDepth) {
        return;
    }
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const std::string path = folder + "/" + entry->d_name;
        if (path.size() >= kWalkPathLimit) {
            continue;
        }
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            folders.push_back(path);
        } else if (S_ISREG(info.st_mode)) {
            *newest = std::max<int64_t>(*newest, std::max<int64_t>(info.st_mtim.tv_sec, 0));
        }
    }
    // Closed before going deeper, so the walk holds one directory open at a time however deep it
    // is.
    closedir(listing);
    for (const std::string& path : folders) {
        walk_newest(path, depth + 1, newest);
    }
}

} // namespace

int32_t sceSaveDataInitialize(const void* params) {
    // Initializing again is harmless: the flag is simply set once more and the call reports
    // success.
    g_initialized.store(true, std::memory_order_release);
    return traced("Initialize", "", 0);
}

int32_t sceSaveDataInitialize3(const void* params) {
    return sceSaveDataInitialize(params);
}

int32_t sceSaveDataTerminate() {
    // The exchange reads and clears the flag in one step, so of two terminate calls after one
    // initialize only one gets 0. Mounted slots are left as they are.
    const bool was = g_initialized.exchange(false, std::memory_order_acq_rel);
    return traced("Terminate", "", was ? 0 : kSaveDataErrorNotInitialized);
}

int32_t sceSaveDataMount2(const SaveDataMount2* request, SaveDataMountResult* result) {
    const int32_t code = mount_save_data(request, result);
    return traced("Mount2",
                  mount_arguments(request != nullptr ? request->dir_name : nullptr,
                                  request != nullptr ? request->mount_mode : 0),
                  code);
}

int32_t sceSaveDataMount(const SaveDataMount* request, SaveDataMountResult* result) {
    int32_t code = kSaveDataErrorParameter;
    if (request != nullptr) {
        // Copies the fields that both request layouts share into the newer one, so that both calls
        // follow the same mount path. The zeroed start covers the padding.
        SaveDataMount2 shaped{};
        shaped.user_id = request->user_id;
        shaped.dir_name = request->dir_name;
        shaped.blocks = request->blocks;
        shaped.mount_mode = request->mount_mode;
        code = mount_save_data(&shaped, result);
    }
    return traced("Mount",
                  mount_arguments(request != nullptr ? request->dir_name : nullptr,
                                  request != nullptr ? request->mount_mode : 0),
                  code);
}

int32_t sceSaveDataUmount(const char* mount_point) {
    const std::string arguments = text_or_null(mount_point);
    if (!g_initialized.load(std::memory_order_acquire)) {
        return traced("Umount", arguments, kSaveDataErrorNotInitialized);
    }
    std::lock_guard lock(g_save_mutex);
    const int slot = slot_of_mount_point(mount_point);
    if (slot < 0) {
        return traced("Umount", arguments, kSaveDataErrorNotFound);
    }
    SaveMountSlot& entry = g_slots[slot];
    int32_t code = 0;
    // A save already committed by commit_mounted_saves is not committed twice. A failed commit
    // still frees the slot: the guest gets an error and cannot retry this unmount.
    if (!entry.committed) {
        if (const int error = commit_save_backup(entry.folders)) {
            std::printf("Runtime: save data '%s' could not be flushed (%s); it will be restored "
                        "as it was before its mount\n",
                        entry.folders.name.c_str(), std::strerror(error));
            code = kSaveDataErrorInternal;
        }
    }
    // The slot is cleared last because the mount point, folders and lock are read from it. The
    // commit comes before the lock is released, since another process that got the lock earlier
    // would take the backup for a leftover and restore it.
    remove_guest_mount(entry.mount_point);
    release_save_lock(entry.folders, entry.lock_fd);
    entry = SaveMountSlot{};
    return traced("Umount", arguments, code);
}

// Reads the stored record, changes the part chosen by type and writes the whole record back; the
// save mutex covers all of it, so two calls in this process cannot lose each other's change. Type
// 0 replaces the record, 1 to 3 set a text and 4 sets user_param.
int32_t sceSaveDataSetParam(const char* mount_point, uint32_t type, const void* buffer,
                            uint64_t buffer_size) {
    char text[32];
    std::snprintf(text, sizeof(text), ", type %u", type);
    const std::string arguments = text_or_null(mount_point) + text;
    if (!g_initialized.load(std::memory_order_acquire)) {
        return traced("SetParam", arguments, kSaveDataErrorNotInitialized);
    }
    if (buffer == nullptr) {
        return traced("SetParam", arguments, kSaveDataErrorParameter);
    }
    std::lock_guard lock(g_save_mutex);
    const int slot = slot_of_mount_point(mount_point);
    if (slot < 0) {
        return traced("SetParam", arguments, kSaveDataErrorNotMounted);
    }
    const SaveFolders& folders = g_slots[slot].folders;
    SaveDataParam record;
    read_save_param_file((folders.system + "/param.bin").c_str(), &record);
    // "%.*s" takes an int, and a plain cast would turn a size of 0x100000000 into 0, so the size
    // is capped at INT_MAX. The precision also keeps the read within the guest's buffer when its
    // text has no terminator; snprintf cuts the text to the field and terminates it.
    const int precision = static_cast<int>(std::min<uint64_t>(buffer_size, INT_MAX));
    const char* chars = static_cast<const char*>(buffer);
    switch (type) {
    case 0:
        // A buffer smaller than the record is refused rather than read past its end; a larger one
        // is accepted and its surplus ignored.
        if (buffer_size < sizeof(record)) {
            return traced("SetParam", arguments, kSaveDataErrorParameter);
        }
        std::memcpy(&record, buffer, sizeof(record));
        break;
    case 1:
        std::snprintf(record.title, sizeof(record.title), "%.*s", precision, chars);
        break;
    case 2:
        std::snprintf(record.subtitle, sizeof(record.subtitle), "%.*s", precision, chars);
        break;
    case 3:
        std::snprintf(record.detail, sizeof(record.detail), "%.*s", precision, chars);
        break;
    case 4:
        if (buffer_size < sizeof(record.user_param)) {
            return traced("SetParam", arguments, kSaveDataErrorParameter);
        }
        std::memcpy(&record.user_param, buffer, sizeof(record.user_param));
        break;
    default:
        return traced("SetParam", arguments, kSaveDataErrorParameter);
    }
    return traced("SetParam", arguments, write_param_locked(folders, &record));
}

int32_t sceSaveDataSaveIcon(const char* mount_point, const SaveDataIcon* icon) {
    const std::string arguments = text_or_null(mount_point);
    if (!g_initialized.load(std::memory_order_acquire)) {
        return traced("SaveIcon", arguments, kSaveDataErrorNotInitialized);
    }
    if (icon == nullptr || icon->buffer == nullptr) {
        return traced("SaveIcon", arguments, kSaveDataErrorParameter);
    }
    std::lock_guard lock(g_save_mutex);
    const int slot = slot_of_mount_point(mount_point);
    if (slot < 0) {
        return traced("SaveIcon", arguments, kSaveDataErrorNotMounted);
    }
    // The icon goes into the system folder beside param.bin, outside the folder the guest has
    // mounted.
    const int error = replace_save_file(g_slots[slot].folders.system + "/icon0.png", icon->buffer,
                                        static_cast<size_t>(icon->data_size));
    return traced("SaveIcon", arguments, error == 0 ? 0 : kSaveDataErrorInternal);
}

int32_t sceSaveDataDelete(const SaveDataDelete* request) {
    const std::string arguments = text_or_null(request != nullptr ? request->dir_name : nullptr);
    // The flag only chooses the error for a missing request or name; a request that has both is
    // carried out whether or not the library is initialized.
    const bool initialized = g_initialized.load(std::memory_order_acquire);
    if (request == nullptr || request->dir_name == nullptr) {
        return traced("Delete", arguments,
                      initialized ? kSaveDataErrorParameter : kSaveDataErrorNotInitialized);
    }
    std::string title;
    SaveFolders folders;
    if (!save_dir_name_valid(request->dir_name) || !request_title(request->title_id, &title) ||
        !make_folders(request->user_id, title, request->dir_name, &folders)) {
        return traced("Delete", arguments, kSaveDataErrorParameter);
    }
    std::lock_guard lock(g_save_mutex);
    // A save this process has mounted is deleted all the same; one another live runtime holds
    // is not pulled from under it.
    int save_lock = -1;
    // save_lock stays -1 for a save mounted here, since its slot already owns the lock and gives
    // it up at unmount.
    if (!held_by_mount_locked(folders.data)) {
        const int error = take_save_lock(folders, &save_lock);
        if (error == EWOULDBLOCK) {
            return traced("Delete", arguments, kSaveDataErrorBusy);
        }
        if (error == 0) {
            // Done before the folder test, as the restore can change whether the folder exists,
            // and so between deleting the save and answering not found.
            restore_interrupted_locked(folders);
        }
    }
    int32_t code = 0;
    if (!is_folder(folders.data)) {
        code = kSaveDataErrorNotFound;
    } else if (delete_save_folders(folders) != 0) {
        code = kSaveDataErrorInternal;
    } else {
        std::printf("Runtime: save data '%s' deleted\n", folders.name.c_str());
    }
    release_save_lock(folders, save_lock);
    return traced("Delete", arguments, code);
}

int32_t sceSaveDataDirNameSearch(const SaveDataDirNameSearchCond* condition,
                                 SaveDataDirNameSearchResult* result) {
    const char* pattern = condition != nullptr ? condition->dir_name_pattern : nullptr;
    // Every way out passes through here, so the trace shows the pattern and the hit count for
    // failures too.
    const auto finish = [&](int32_t code, uint32_t hits) {
        return traced("DirNameSearch", text_or_null(pattern) + ": " + std::to_string(hits) + " hits",
                      code);
    };
    if (!g_initialized.load(std::memory_order_acquire)) {
        return finish(kSaveDataErrorNotInitialized, 0);
    }
    if (condition == nullptr || result == nullptr) {
        return finish(kSaveDataErrorParameter, 0);
    }
    std::string title;
    std::string root;
    if (!request_title(condition->title_id, &title) || !make_root(condition->user_id, title, &root)) {
        return finish(kSaveDataErrorParameter, 0);
    }
    {
        // Recovery runs first so that the search lists saves in their restored state. The mutex is
        // released before the listing, so a mount or delete may change the folder while it is
        // being read.
        std::lock_guard lock(g_save_mutex);
        recover_root_locked(condition->user_id, title, root);
    }
    std::vector<SearchHit> hits;
    DIR* listing = opendir(root.c_str());
    if (listing != nullptr) {
        try {
            hits.reserve(16);
            while (const dirent* entry = readdir(listing)) {
                const char* name = entry->d_name;
                // An empty pattern works like a null one and lets every remaining name through.
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
                    save_search_skips(name) ||
                    (pattern != nullptr && pattern[0] != '\0' && !match_save_dir_pattern(pattern, name))) {
                    continue;
                }
                SearchHit& hit = hits.emplace_back();
                std::memset(hit.name, 0, sizeof(hit.name));
                std::memcpy(hit.name, name, std::strlen(name));
                // The result is not checked, so a save whose parameter file cannot be read is
                // still listed.
                read_save_param_file((root + "/" + name + ".sce_sys/param.bin").c_str(), &hit.param);
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory becomes an error code here, so the exception does not leave
            // through a guest-facing call, and the directory is closed on this path as well.
            closedir(listing);
            return finish(kSaveDataErrorInternal, 0);
        }
        closedir(listing);
    }
    const uint32_t key = condition->sort_key;
    // Descending order swaps the two operands instead of negating the result: a negated "less"
    // would be true for equal items, which std::stable_sort does not allow. Equal items therefore
    // keep their listing order in both directions. Any key other than 1 and 3 sorts by name.
    const bool reverse = condition->sort_order != 0;
    std::stable_sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
        const SearchHit& x = reverse ? b : a;
        const SearchHit& y = reverse ? a : b;
        if (key == 3) {
            return x.param.modified_time < y.param.modified_time;
        }
        if (key == 1) {
            return x.param.user_param < y.param.user_param;
        }
        return std::strcmp(x.name, y.name) < 0;
    });
    const uint32_t count = static_cast<uint32_t>(hits.size());
    result->hit_count = count;
    // With 20 hits and room for 16, hit_count is 20 and set_count 16, so the caller can tell that
    // some were left out. The one capacity bounds all three output arrays, each of which may be
    // null.
    const uint32_t set = std::min(count, result->dir_names_capacity);
    for (uint32_t i = 0; i < set; ++i) {
        if (result->dir_names != nullptr) {
            std::memcpy(result->dir_names[i], hits[i].name, sizeof(hits[i].name));
        }
        if (result->params != nullptr) {
            result->params[i] = hits[i].param;
        }
        if (result->infos != nullptr) {
            result->infos[i] = SaveDataSearchInfo{};
            // Fixed figures, the same for every save; nothing is measured on the disk.
            result->infos[i].blocks = kSearchBlocks;
            result->infos[i].free_blocks = kSearchFreeBlocks;
        }
    }
    result->set_count = set;
    return finish(0, count);
}

namespace {

// Import names matched to their functions. lookup_save_data_natives searches only these rows, so a
// new native cannot be found until it has one.
const LibraryTableRow kSaveDataNatives[] = {
    {"sceSaveDataInitialize3", reinterpret_cast<void*>(&sceSaveDataInitialize3)},
    {"sceSaveDataInitialize", reinterpret_cast<void*>(&sceSaveDataInitialize)},
    {"sceSaveDataTerminate", reinterpret_cast<void*>(&sceSaveDataTerminate)},
    {"sceSaveDataMount2", reinterpret_cast<void*>(&sceSaveDataMount2)},
    {"sceSaveDataMount", reinterpret_cast<void*>(&sceSaveDataMount)},
    {"sceSaveDataUmount", reinterpret_cast<void*>(&sceSaveDataUmount)},
    {"sceSaveDataSetParam", reinterpret_cast<void*>(&sceSaveDataSetParam)},
    {"sceSaveDataSaveIcon", reinterpret_cast<void*>(&sceSaveDataSaveIcon)},
    {"sceSaveDataDelete", reinterpret_cast<void*>(&sceSaveDataDelete)},
    {"sceSaveDataDirNameSearch", reinterpret_cast<void*>(&sceSaveDataDirNameSearch)},
};

} // namespace

void* lookup_save_data_natives(const char* import_name) {
    return find_in_library_table(kSaveDataNatives, std::size(kSaveDataNatives), import_name);
}

void set_save_title_dir(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    char title[kTitleDirSize];
    // Cut to 15 characters before the check, so that what is validated is exactly what would be
    // stored.
    std::snprintf(title, sizeof(title), "%s", text);
    std::lock_guard lock(g_title_mutex);
    std::snprintf(g_title_dir, sizeof(g_title_dir), "%s",
                  save_dir_name_valid(title) ? title : "UNKNOWN");
}

const char* save_title_dir() {
    return g_title_dir;
}

int read_save_param(int32_t user_id, const char* dir_name, SaveDataParam* record) {
    // Cleared before the name is checked, so the caller has a zeroed record even when -1 is
    // returned.
    std::memset(record, 0, sizeof(*record));
    SaveFolders folders;
    if (!save_dir_name_valid(dir_name) ||
        !make_folders(user_id, current_title_dir(), dir_name, &folders)) {
        return -1;
    }
    return read_save_param_file((folders.system + "/param.bin").c_str(), record);
}

// Only builds the path; whether an icon exists there is not checked. A buffer too small for the
// whole path gives -1, though it may already hold the cut text.
int save_icon_path(int32_t user_id, const char* dir_name, char* buffer, size_t buffer_size) {
    SaveFolders folders;
    if (!save_dir_name_valid(dir_name) ||
        !make_folders(user_id, current_title_dir(), dir_name, &folders)) {
        return -1;
    }
    const int n = std::snprintf(buffer, buffer_size, "%s/icon0.png", folders.system.c_str());
    return n >= 0 && static_cast<size_t>(n) < buffer_size ? 0 : -1;
}

// Returns 0 for a bad name or a missing save, the same as for a save in which no time was found.
int64_t save_modified_time(int32_t user_id, const char* dir_name) {
    SaveFolders folders;
    if (!save_dir_name_valid(dir_name) ||
        !make_folders(user_id, current_title_dir(), dir_name, &folders) ||
        !is_folder(folders.data)) {
        return 0;
    }
    int64_t newest = 0;
    walk_newest(folders.data, 0, &newest);
    // The parameter file lies beside the data folder, where the walk does not reach, so it is
    // added here; a save whose title alone was changed thus counts as modified.
    struct stat info;
    if (stat((folders.system + "/param.bin").c_str(), &info) == 0) {
        newest = std::max<int64_t>(newest, info.st_mtim.tv_sec);
    }
    return newest;
}

void recover_interrupted_saves() {
    const std::string users = std::string(guest_user_dir()) + "/savedata";
    DIR* listing = opendir(users.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<int32_t> ids;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        // Accepts only names made wholly of digits. strtol would also take "-1", "+1" or leading
        // spaces, hence the test of the first character; "12abc" fails because parsing stops at
        // the "a". Values above INT32_MAX are refused, as the cast would change them.
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '\0' && id <= INT32_MAX) {
            ids.push_back(static_cast<int32_t>(id));
        }
    }
    closedir(listing);
    const std::string title = current_title_dir();
    std::lock_guard lock(g_save_mutex);
    for (const int32_t id : ids) {
        std::string root;
        if (make_root(id, title, &root)) {
            recover_root_locked(id, title, root);
        }
    }
}

// Works in two passes: wait until no uncommitted save has files open for writing or the time is
// up, then commit what can be committed. With wait_ms at 0 the files are checked once without
// sleeping.
void commit_mounted_saves(const char* occasion, int wait_ms) {
    const auto writers = [](const SaveMountSlot& slot) {
        return guest_files_open_for_writing(slot.mount_point);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Read before the open files are counted, so a close that falls between the count and the
        // wait has already moved the counter past this value and is not missed.
        const uint64_t closes = guest_file_closes();
        size_t open = 0;
        {
            // Held only while counting, not while sleeping, so the game can still unmount its
            // saves during the wait.
            std::lock_guard lock(g_save_mutex);
            for (const SaveMountSlot& slot : g_slots) {
                open += slot.in_use && !slot.committed ? writers(slot) : 0;
            }
        }
        if (open == 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // The game's own threads are closing their files: sleep until one closes.
        note_wait_sleep();
        wait_guest_file_close(closes, deadline);
    }
    // The slots are examined afresh, since files may have been opened or closed and saves
    // unmounted after the last count.
    std::lock_guard lock(g_save_mutex);
    for (SaveMountSlot& slot : g_slots) {
        if (!slot.in_use || slot.committed) {
            continue;
        }
        if (writers(slot) != 0) {
            std::printf("Runtime: save data '%s' still has files open for writing at %s; it will "
                        "be restored as it was before its mount\n",
                        slot.folders.name.c_str(), occasion);
            continue;
        }
        if (const int error = commit_save_backup(slot.folders)) {
            std::printf("Runtime: save data '%s' could not be flushed at %s (%s); it will be "
                        "restored as it was before its mount\n",
                        slot.folders.name.c_str(), occasion, std::strerror(error));
            continue;
        }
        // Set only after a successful commit, so a later call or an unmount skips this save but
        // tries again for one that failed. The slot and its lock stay in place.
        slot.committed = true;
    }
}

void commit_saves_at_window_close() {
    commit_mounted_saves("window close", kSaveCommitWaitMs);
}

void print_save_data_statistics() {
    // Totals since the start or the last reset. A backup is counted before the new save is filled
    // and mapped, so a mount that fails after that point leaves backups higher than mounts.
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu, backups=%zu\n",
                g_mounts.load(std::memory_order_relaxed), static_cast<size_t>(0),
                g_backups.load(std::memory_order_relaxed));
}

// Commits nothing and leaves backups on the disk, so a following recovery finds them as it would
// after a process that ended mid-mount.
void reset_save_data_for_test() {
    std::lock_guard lock(g_save_mutex);
    for (SaveMountSlot& slot : g_slots) {
        if (slot.in_use) {
            remove_guest_mount(slot.mount_point);
        }
        // As at the end of a process: the lock goes, its file stays.
        if (slot.lock_fd >= 0) {
            close(slot.lock_fd);
        }
        slot = SaveMountSlot{};
    }
    g_initialized.store(false);
    g_mounts.store(0);
    g_backups.store(0);
    std::lock_guard title_lock(g_title_mutex);
    std::snprintf(g_title_dir, sizeof(g_title_dir), "%s", "UNKNOWN");
}
