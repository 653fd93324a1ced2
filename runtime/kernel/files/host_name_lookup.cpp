#include "runtime/kernel/files/host_name_lookup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

// A folder with this many cached listings starts over: games walk few folders.
constexpr size_t kMaxCachedFolders = 256;

struct FolderListing {
    timespec modified;
    timespec changed;
    std::unordered_map<std::string, std::string> by_folded_name;  // first of equal folds wins
};

std::mutex g_cache_mutex;
std::unordered_map<std::string, FolderListing> g_listings;
std::unordered_map<std::string, std::string> g_canonical_roots;

std::string fold_ascii(const char* name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The canonical form of a mount root, kept once found; empty while the root does not exist.
std::string canonical_root(const char* root) {
    std::lock_guard lock(g_cache_mutex);
    const auto it = g_canonical_roots.find(root);
    if (it != g_canonical_roots.end()) {
        return it->second;
    }
    char resolved[PATH_MAX];
    if (realpath(root, resolved) == nullptr) {
        return {};
    }
    return g_canonical_roots.emplace(root, resolved).first->second;
}

bool inside(const char* canonical, const std::string& root) {
    if (root == "/") {
        return true;
    }
    const size_t n = root.size();
    return std::strncmp(canonical, root.c_str(), n) == 0 &&
           (canonical[n] == '\0' || canonical[n] == '/');
}

// Copies the case-insensitive match of `name` in `folder` into `name` (same length); false when
// there is none. The listing is read again when the folder changed since it was cached.
bool match_case_insensitive(const char* folder, char* name) {
    struct stat info;
    if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    const std::string folded = fold_ascii(name);
    std::lock_guard lock(g_cache_mutex);
    auto it = g_listings.find(folder);
    if (it != g_listings.end() && (!same_time(it->second.modified, info.st_mtim) ||
                                   !same_time(it->second.changed, info.st_ctim))) {
        g_listings.erase(it);
        it = g_listings.end();
    }
    if (it == g_listings.end()) {
        DIR* dir = opendir(folder);
        if (dir == nullptr) {
            return false;
        }
        if (g_listings.size() >= kMaxCachedFolders) {
            g_listings.clear();
        }
        FolderListing listing{info.st_mtim, info.st_ctim, {}};
        while (const dirent* entry = readdir(dir)) {
            listing.by_folded_name.emplace(fold_ascii(entry->d_name), entry->d_name);
        }
        closedir(dir);
        it = g_listings.emplace(folder, std::move(listing)).first;
    }
    const auto match = it->second.by_folded_name.find(folded);
    if (match == it->second.by_folded_name.end() || match->second.size() != folded.size()) {
        return false;
    }
    std::memcpy(name, match->second.data(), folded.size());
    return true;
}

int check_inside(const char* path, const std::string& root) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        // Something exists there (a dangling or looping link) that cannot be shown to stay in.
        return errno == ENAMETOOLONG ? ENAMETOOLONG : EACCES;
    }
    return inside(resolved, root) ? 0 : EACCES;
}

} // namespace

int settle_host_path(const char* root, char* path) {
    const std::string root_canonical = canonical_root(root);
    if (root_canonical.empty()) {
        return 0;  // nothing below a missing root exists, so nothing can lead out of it
    }
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr) {
        return inside(resolved, root_canonical) ? 0 : EACCES;
    }
    if (errno == ENAMETOOLONG) {
        return ENAMETOOLONG;
    }
    if (errno == ELOOP) {
        return EACCES;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        return errno;
    }
    // Walk the components below the root: keep those that exist, replace missing ones by a
    // case-insensitive match, and stop at the first that has neither.
    size_t existing_end = std::strlen(root);
    size_t pos = existing_end;
    while (path[pos] == '/') {
        const size_t start = pos + 1;
        size_t end = start;
        while (path[end] != '\0' && path[end] != '/') {
            ++end;
        }
        if (end == start) {
            pos = end;
            continue;
        }
        const char saved = path[end];
        path[end] = '\0';
        struct stat info;
        bool exists = lstat(path, &info) == 0;
        if (!exists && errno == ENOENT) {
            path[start - 1] = '\0';
            exists = match_case_insensitive(start - 1 == 0 ? "/" : path, path + start);
            path[start - 1] = '/';
        }
        path[end] = saved;
        if (!exists) {
            break;
        }
        existing_end = end;
        pos = end;
    }
    // What does not exist cannot be a link: the deepest existing part decides.
    const char saved = path[existing_end];
    path[existing_end] = '\0';
    const int result = check_inside(path, root_canonical);
    path[existing_end] = saved;
    return result;
}

void forget_folder_listing(const char* host_path, bool tree) {
    std::string parent(host_path);
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    const std::string self = parent;
    const size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    std::lock_guard lock(g_cache_mutex);
    g_listings.erase(parent);
    if (!tree) {
        return;
    }
    for (auto it = g_listings.begin(); it != g_listings.end();) {
        const std::string& key = it->first;
        const bool below = key.compare(0, self.size(), self) == 0 &&
                           (key.size() == self.size() || key[self.size()] == '/');
        it = below ? g_listings.erase(it) : std::next(it);
    }
}

void forget_all_folder_listings() {
    std::lock_guard lock(g_cache_mutex);
    g_listings.clear();
    g_canonical_roots.clear();
}
