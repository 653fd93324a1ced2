#pragma once
// The lock that tells a live holder of a save from a dead one. A runtime that mounts a save
// holds an exclusive flock on "<root>/.<name>.sce_lock" until it unmounts or ends: another
// process that finds the lock taken must leave the save, its backup and its leftovers alone;
// a backup whose lock anyone can take was left by a process that died mid-mount.
#include <string>

#include "runtime/services/save_data/save_backup.h"

// The lock file's path of a save.
std::string save_lock_path(const SaveFolders& save);

// Takes the save's lock without waiting. 0 with `fd` holding it; EWOULDBLOCK when another
// process holds it; any other host error when the lock file cannot be made.
int take_save_lock(const SaveFolders& save, int* fd);

// Removes the lock file and lets go of the lock (the file is never left for a later holder to
// find stale: a taker checks that the file it locked is still the one in place).
void release_save_lock(const SaveFolders& save, int fd);

// True when another process holds the save's lock. Probing takes and releases the lock.
bool save_locked_elsewhere(const SaveFolders& save);
