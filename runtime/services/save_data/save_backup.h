#pragma once
// A mounted save is a transaction: before the game may touch it, its data and system folders
// are copied into "<name>.sce_backup" beside them (built under a hidden name, flushed, then
// renamed into place). Unmounting flushes the save and drops the backup: that is the commit.
// A backup that no mount holds means the process died in between: its copies replace the
// folders again, in steps that may themselves be cut short and run again.
#include <functional>
#include <string>

struct SaveFolders {
    std::string root;    // "<user>/savedata/<user id>/<title folder>"
    std::string name;    // the directory name
    std::string data;    // "<root>/<name>"
    std::string system;  // "<root>/<name>.sce_sys"
    std::string backup;  // "<root>/<name>.sce_backup"
};

// Builds the backup of an existing save (a copy of both folders) or, with `created`, the mark
// of a save this mount creates. 0, or the host error (ENOSPC on a full disk); on failure no
// trace of the backup is left.
int make_save_backup(const SaveFolders& save, bool created);

// Flushes the save's files and folders, then drops the backup. 0, or the host error of the
// flush, in which case the backup stays.
int commit_save_backup(const SaveFolders& save);

// Puts back what the backup holds (a created save is removed). 1 when a backup was restored,
// 0 when there was none, -1 when a step failed (the backup then stays for the next try).
int restore_save_backup(const SaveFolders& save);

// Removes the hidden leftovers of interrupted work in a save root: backups being built or
// dropped, saves being deleted; but none of a save for which `in_use` (its name) is true.
void remove_save_leftovers(const std::string& root,
                           const std::function<bool(const std::string& name)>& in_use);

// Hides the folders of a save being deleted (two renames), then removes them and its backup.
// 0, or -1 when anything could not be removed.
int delete_save_folders(const SaveFolders& save);

// Writes the whole file through a temporary beside it and a rename, flushed: the old file or the
// new one, never a mix. 0 or the host error.
int replace_save_file(const std::string& path, const void* bytes, size_t size);

// Creates a folder with every missing parent; an existing folder is no error. 0 or -1.
int make_save_folders(const std::string& path);

// Tests: called after every file-system step of the module with a short name of the step, to
// cut the process short at each one in turn.
using SaveStepHook = void (*)(const char* step);
void set_save_step_hook_for_test(SaveStepHook hook);
void save_step(const char* step);
