// The mount table, the game, user and update folders, and guest path resolution.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "runtime/kernel/files/file_state.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/files/host_name_lookup.h"

namespace {

struct GuestMount {
    char guest_path[kGuestMountPathSize];
    char host_path[kHostMountPathSize];
};

constexpr size_t kFolderSize = 512;

// Slots below g_mount_count are live, in no set order, and guarded by file_mutex(). A guest path
// occurs once at most, because add_guest_mount reuses the entry it finds.
GuestMount g_mounts[kMaxGuestMounts];
size_t g_mount_count = 0;
char g_game_folder[kFolderSize] = "";
char g_user_folder[kFolderSize] = "user";
char g_update_folder[kFolderSize] = "";

// Matches whole components: with prefix "/app0" and length 5, "/app0" and "/app0/x" match but
// "/app01" fails at path[5]. `length` must be the length of `prefix`; a successful comparison then
// proves that path[length] is readable.
bool starts_with_component(const char* path, const char* prefix, size_t length) {
    return std::strncmp(path, prefix, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// ".." as a whole component. '\' is an ordinary character on this host, so "..\x" is a name.
bool has_parent_component(const char* path) {
    // Stepping one character at a time catches dots that overlap. "/a/.." is found, while "/a../b"
    // and "/..." are plain names, since the two dots must be bounded by '/' or an end of the
    // string on both sides.
    for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; ++p) {
        const bool starts = p == path || p[-1] == '/';
        const bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// The caller holds file_mutex() and must not use the pointer after unlocking, because a removal
// moves entries. The comparison is exact, so "/app0" and "/app0/" would be two mounts.
GuestMount* find_mount_locked(const char* guest_path) {
    for (size_t i = 0; i < g_mount_count; ++i) {
        if (std::strcmp(g_mounts[i].guest_path, guest_path) == 0) {
            return &g_mounts[i];
        }
    }
    return nullptr;
}

// Null is stored as an empty string, which for the update folder switches the overlay off.
void store_folder(char* folder, const char* value) {
    std::snprintf(folder, kFolderSize, "%s", value != nullptr ? value : "");
}

} // namespace

int add_guest_mount(const char* guest_path, const char* host_path) {
    // Both lengths are checked before anything changes, so the copies below fit with their
    // terminators and a refused call leaves the table as it was.
    if (std::strlen(guest_path) >= kGuestMountPathSize || std::strlen(host_path) >= kHostMountPathSize) {
        return -1;
    }
    std::lock_guard lock(file_mutex());
    GuestMount* mount = find_mount_locked(guest_path);
    if (mount == nullptr) {
        // A full table refuses new guest paths only; an existing one can still be pointed at
        // another host folder.
        if (g_mount_count == kMaxGuestMounts) {
            return -1;
        }
        mount = &g_mounts[g_mount_count++];
        std::strcpy(mount->guest_path, guest_path);
    }
    std::strcpy(mount->host_path, host_path);
    return 0;
}

void remove_guest_mount(const char* guest_path) {
    std::lock_guard lock(file_mutex());
    GuestMount* mount = find_mount_locked(guest_path);
    // The last entry fills the hole, so the live slots stay contiguous. The changed order is
    // harmless because resolution picks the longest match, not the first. An unknown path is
    // ignored.
    if (mount != nullptr) {
        *mount = g_mounts[--g_mount_count];
    }
}

void set_game_and_user_folders(const char* game_folder, const char* user_folder) {
    {
        // The lock is confined to this block because add_guest_mount takes the same mutex itself.
        std::lock_guard lock(file_mutex());
        store_folder(g_game_folder, game_folder);
        store_folder(g_user_folder, user_folder);
    }
    // Both mounts get the same string as g_game_folder; guest_path_to_host compares the two to
    // decide whether the update overlay applies.
    add_guest_mount("/app0", game_folder);
    add_guest_mount("/hostapp", game_folder);
    mkdir(user_folder, 0777);  // an existing folder is fine
}

void set_update_folder(const char* folder) {
    std::lock_guard lock(file_mutex());
    store_folder(g_update_folder, folder);
}

const char* guest_user_dir() {
    return g_user_folder;
}

void copy_game_and_update_folders(std::string* game, std::string* update) {
    std::lock_guard lock(file_mutex());
    *game = g_game_folder;
    *update = g_update_folder;
}

// Judges the text alone, without looking at the mount table. A relative path counts, even an empty
// one, because guest_path_to_host places relative paths below /app0.
bool is_game_path(const char* guest_path) {
    return guest_path[0] != '/' || starts_with_component(guest_path, "/app0", 5) ||
           starts_with_component(guest_path, "/hostapp", 8);
}

// Returns 0 or a host errno. `output` may have been written even when the call fails, so it is
// meaningful only after 0.
int guest_path_to_host(const char* guest_path, char* output, size_t output_size) {
    if (guest_path == nullptr || guest_path[0] == '\0') {
        return ENOENT;
    }
    char normal[kGuestPathLimit];
    const int length = guest_path[0] == '/'
                           ? std::snprintf(normal, sizeof(normal), "%s", guest_path)
                           : std::snprintf(normal, sizeof(normal), "/app0/%s", guest_path);
    // A longer path would be cut into another one.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(normal)) {
        return ENAMETOOLONG;
    }
    // Rejected on the guest text, before a mount is chosen: "/app0/../x" would otherwise match
    // /app0 and then climb out of its host folder.
    if (has_parent_component(normal)) {
        return EACCES;
    }
    std::string root;
    std::string update;
    const char* rest = nullptr;
    bool overlay = false;
    {
        std::lock_guard lock(file_mutex());
        const GuestMount* best = nullptr;
        size_t best_length = 0;
        // The longest matching mount wins: with "/app0" and "/app0/sub" mounted, "/app0/sub/x"
        // uses the second and leaves "/x" as the rest.
        for (size_t i = 0; i < g_mount_count; ++i) {
            const size_t n = std::strlen(g_mounts[i].guest_path);
            if (n > best_length && starts_with_component(normal, g_mounts[i].guest_path, n)) {
                best = &g_mounts[i];
                best_length = n;
            }
        }
        if (best == nullptr) {
            std::fprintf(stderr, "Runtime: no mount for guest path %s\n", guest_path);
            return ENOENT;
        }
        // `rest` points into the local `normal`, so it outlives the lock. The host folder and
        // update folder are copied for the same reason: another thread may change the table after
        // unlocking.
        rest = normal + best_length;
        const int n = std::snprintf(output, output_size, "%s%s", best->host_path, rest);
        if (n < 0 || static_cast<size_t>(n) >= output_size) {
            return ENAMETOOLONG;
        }
        root = best->host_path;
        // A mount that has been redirected away from the game folder gets no overlay, even under
        // the name /app0.
        overlay = g_update_folder[0] != '\0' && std::strcmp(best->host_path, g_game_folder) == 0 &&
                  (std::strcmp(best->guest_path, "/app0") == 0 ||
                   std::strcmp(best->guest_path, "/hostapp") == 0);
        update = g_update_folder;
    }
    // A file present in the update folder hides the game's own. Any failure here, including a path
    // that is too long or leaves the update root, falls back to the game folder; so does a file
    // that does not exist yet.
    if (overlay) {
        char candidate[kGuestPathLimit];
        const int n = std::snprintf(candidate, sizeof(candidate), "%s%s", update.c_str(), rest);
        struct stat info;
        if (n >= 0 && static_cast<size_t>(n) < sizeof(candidate) &&
            static_cast<size_t>(n) < output_size && settle_host_path(update.c_str(), candidate) == 0 &&
            stat(candidate, &info) == 0) {
            // settle_host_path keeps the length, so `n` still holds, and the extra byte is the
            // terminator.
            std::memcpy(output, candidate, static_cast<size_t>(n) + 1);
            return 0;
        }
    }
    return settle_host_path(root.c_str(), output);
}

namespace {

// The host's own name of a path (links and "." resolved), or the path without trailing '/'
// when it cannot be resolved.
std::string host_identity(const char* path) {
    if (char* resolved = realpath(path, nullptr)) {
        std::string identity = resolved;
        std::free(resolved);
        return identity;
    }
    std::string identity = path;
    // "/data/" becomes "/data", while the size test keeps a lone "/" intact.
    while (identity.size() > 1 && identity.back() == '/') {
        identity.pop_back();
    }
    return identity;
}

} // namespace

// True when the path is the host folder of a mount or an ancestor of one.
bool host_path_holds_mount(const char* host_path) {
    std::vector<std::string> roots;
    {
        // The roots are copied out so that resolving them on disk happens without holding the
        // mutex.
        std::lock_guard lock(file_mutex());
        for (size_t i = 0; i < g_mount_count; ++i) {
            roots.emplace_back(g_mounts[i].host_path);
        }
    }
    const std::string target = host_identity(host_path);
    for (const std::string& root : roots) {
        const std::string mounted = host_identity(root.c_str());
        // For target "/data/game", "/data/game/app" matches because index 10 is '/', while
        // "/data/game2" does not. The target "/" needs its own case, since its separator is
        // already part of the prefix.
        if (mounted == target ||
            (mounted.size() > target.size() && mounted.compare(0, target.size(), target) == 0 &&
             (target == "/" || mounted[target.size()] == '/'))) {
            return true;
        }
    }
    return false;
}

void reset_guest_mounts_for_test() {
    {
        std::lock_guard lock(file_mutex());
        g_mount_count = 0;
        g_game_folder[0] = '\0';
        store_folder(g_user_folder, "user");
        g_update_folder[0] = '\0';
    }
    forget_all_folder_listings();
}
