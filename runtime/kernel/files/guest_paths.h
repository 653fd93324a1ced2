#pragma once
// The mount table and guest path resolution: guest paths such as "/app0/data/x" name host files
// through the table's mounts. Shared by the file natives, save data, app content, trophies and
// the movie player.
#include <cstddef>

inline constexpr size_t kMaxGuestMounts = 64;
inline constexpr size_t kGuestMountPathSize = 128;  // a guest mount path has at most 127 characters
inline constexpr size_t kHostMountPathSize = 512;   // a host mount path has at most 511 characters
inline constexpr size_t kGuestPathLimit = 1024;     // a guest path has at most 1023 characters

// Mounts (or re-mounts) a guest path on a host folder: 0, or -1 when the table is full or a path
// is too long.
int add_guest_mount(const char* guest_path, const char* host_path);
// Removes the mount of that guest path, if there is one.
void remove_guest_mount(const char* guest_path);

// Stores the game and user folders, mounts "/app0" and "/hostapp" on the game folder (read-only
// for the game) and creates the user folder (one level).
void set_game_and_user_folders(const char* game_folder, const char* user_folder);
// The update folder overlays "/app0" and "/hostapp" file by file; null or empty: none.
void set_update_folder(const char* folder);
// "user" until the start-up sets it.
const char* guest_user_dir();

// Resolves a guest path to its host path: 0, or the host errno ENOENT (null or empty path, no
// mount), EACCES (a ".." component, or a path that would leave its mount through a symbolic
// link) or ENAMETOOLONG (the guest path has 1024 or more characters, or the host path does not
// fit the output). A path that does not begin with '/' is taken below "/app0". A component that
// does not exist on the host is matched without regard to ASCII case.
int guest_path_to_host(const char* guest_path, char* output, size_t output_size);

// True when the host path is a mount's host folder or a folder above one: removing or moving
// it would pull the folder out from under the mount.
bool host_path_holds_mount(const char* host_path);

// A game path is read-only for the game: relative, "/app0..." or "/hostapp...".
bool is_game_path(const char* guest_path);

// Empties the table and the folders (tests only).
void reset_guest_mounts_for_test();
