/*
 * Reads a host folder into memory in one go, as parallel arrays: entry i has its type in
 * `types[i]` and its terminated name at `offsets[i]` in the shared `names` buffer. For a folder
 * inside the update, the matching game folder's missing names are appended, so both appear as one.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <sys/stat.h>

#include "runtime/kernel/files/file_state.h"

namespace {

constexpr uint8_t kTypeDirectory = 4;
constexpr uint8_t kTypeFile = 8;
constexpr size_t kFirstEntries = 64;

uint8_t entry_type(int folder, const dirent* entry) {
    if (entry->d_type == DT_DIR) {
        return kTypeDirectory;
    }
    if (entry->d_type == DT_REG) {
        return kTypeFile;
    }
    // Links and unknown kinds: what they lead to.
    struct stat info;
    // Flag 0 follows links, so a link to a folder counts as a folder; a dangling link gets type 0.
    if (fstatat(folder, entry->d_name, &info, 0) != 0) {
        return 0;
    }
    return S_ISDIR(info.st_mode) ? kTypeDirectory : S_ISREG(info.st_mode) ? kTypeFile : 0;
}

bool holds_name(const DirectoryListing& listing, const char* name) {
    for (uint64_t i = 0; i < listing.count; ++i) {
        if (std::strcmp(listing.names.data() + listing.offsets[i], name) == 0) {
            return true;
        }
    }
    return false;
}

// Appends the names of a host folder; with `only_new`, those the listing does not hold yet.
bool append_folder(DirectoryListing* listing, const char* folder, bool only_new) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        // This also keeps `.` and `..` from appearing twice, since the first folder has already
        // supplied them.
        if (only_new && holds_name(*listing, entry->d_name)) {
            continue;
        }
        const size_t length = std::strlen(entry->d_name) + 1;
        // Taken before the name is appended: after `a` and `bc`, with their terminators, the next
        // name starts at 2 + 3 = 5.
        listing->offsets.push_back(listing->names.size());
        listing->types.push_back(entry_type(dirfd(dir), entry));
        listing->names.insert(listing->names.end(), entry->d_name, entry->d_name + length);
        ++listing->count;
    }
    closedir(dir);
    return true;
}

} // namespace

// The caller owns the result; null means that the host folder could not be opened.
DirectoryListing* list_directory(const char* host_folder) {
    try {
        auto* listing = new DirectoryListing;
        listing->offsets.reserve(kFirstEntries);
        listing->types.reserve(kFirstEntries);
        listing->host_folder = host_folder;
        if (!append_folder(listing, host_folder, false)) {
            delete listing;
            return nullptr;
        }
        // A folder of the update also shows the game folder's names it does not replace.
        std::string game;
        std::string update;
        copy_game_and_update_folders(&game, &update);
        const size_t n = update.size();
        if (n != 0 && std::strncmp(host_folder, update.c_str(), n) == 0 &&
            (host_folder[n] == '\0' || host_folder[n] == '/')) {
            // With the update at `/u` and `/u/x` listed, n is 2 and `/x` is added to the game
            // folder's path. If that folder cannot be opened, the listing stays as it is.
            const std::string game_folder = game + (host_folder + n);
            append_folder(listing, game_folder.c_str(), true);
        }
        return listing;
    } catch (const std::bad_alloc&) {
        std::fputs("Out of memory listing directory\n", stderr);
        std::exit(1);
    }
}
