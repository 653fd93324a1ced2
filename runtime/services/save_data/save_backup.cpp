#include "runtime/services/save_data/save_backup.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace {

constexpr char kCreatedMark[] = "created";
constexpr char kBuilding[] = ".sce_backup.new";
constexpr char kDropping[] = ".sce_backup.old";
constexpr char kDeleting[] = ".sce_delete";
constexpr char kDeletingSystem[] = ".sce_sys.sce_delete";
// Deeper save trees are refused rather than copied with an unbounded number of open folders.
constexpr int kMaxCopyDepth = 32;
constexpr size_t kCopyChunk = 1 << 20;

std::atomic<SaveStepHook> g_step_hook{nullptr};

std::string hidden(const SaveFolders& save, const char* suffix) {
    return save.root + "/." + save.name + suffix;
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A real folder, not a link to one: a planted link must not lead a restore outside the save.
bool is_folder(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// fsync of a folder makes the renames and creations inside it durable.
int sync_folder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// One syncfs flushes every file and folder of the file system that holds the save: far
// cheaper than an fsync per copied file, and the same guarantee before the rename that
// publishes the copy.
int sync_file_system(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = syncfs(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return 0;
}

int copy_bytes(int in, int out, uint64_t size) {
    uint64_t left = size;
    // copy_file_range lets the file system share or clone the blocks where it can.
    while (left > 0) {
        const ssize_t done = copy_file_range(in, nullptr, out, nullptr, left, 0);
        if (done > 0) {
            left -= static_cast<uint64_t>(done);
            continue;
        }
        if (done == 0) {
            break;  // the file shrank meanwhile
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            return errno;
        }
        std::vector<char> buffer(kCopyChunk);
        for (;;) {
            const ssize_t got = read(in, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return errno;
            }
            if (got == 0) {
                return 0;
            }
            if (const int error = write_all(out, buffer.data(), static_cast<size_t>(got))) {
                return error;
            }
        }
    }
    return 0;
}

int copy_file_at(int from_folder, int to_folder, const char* name) {
    const int in = openat(from_folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    struct stat info;
    if (fstat(in, &info) != 0) {
        const int error = errno;
        close(in);
        return error;
    }
    const int out = openat(to_folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           info.st_mode & 0777);
    if (out < 0) {
        const int error = errno;
        close(in);
        return error;
    }
    int error = copy_bytes(in, out, static_cast<uint64_t>(info.st_size));
    // Restored files keep their times: the save list orders saves by them.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(out, times);
    if (close(out) != 0 && error == 0) {
        error = errno;
    }
    close(in);
    save_step("backup file copied");
    return error;
}

int copy_folder_at(int from, int to, int depth) {
    if (depth > kMaxCopyDepth) {
        return ELOOP;
    }
    const int listing_fd = dup(from);
    if (listing_fd < 0) {
        return errno;
    }
    DIR* listing = fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error = errno;
        close(listing_fd);
        return error;
    }
    int error = 0;
    while (error == 0) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat info;
        if (fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        } else if (S_ISREG(info.st_mode)) {
            error = copy_file_at(from, to, name);
        } else if (S_ISDIR(info.st_mode)) {
            if (mkdirat(to, name, 0777) != 0) {
                error = errno;
                break;
            }
            const int sub_from = openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int sub_to = openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            error = sub_from < 0 || sub_to < 0 ? errno : copy_folder_at(sub_from, sub_to, depth + 1);
            if (sub_from >= 0) {
                close(sub_from);
            }
            if (sub_to >= 0) {
                close(sub_to);
            }
        } else if (S_ISLNK(info.st_mode)) {
            // A link is copied as a link: its target, wherever it points, is not save data.
            std::vector<char> target(static_cast<size_t>(info.st_size) + 2);
            const ssize_t n = readlinkat(from, name, target.data(), target.size() - 1);
            if (n < 0) {
                error = errno;
            } else {
                target[static_cast<size_t>(n)] = '\0';
                error = symlinkat(target.data(), to, name) == 0 ? 0 : errno;
            }
        }
        // Sockets, pipes and devices are not save data and are left out.
    }
    closedir(listing);
    return error;
}

int copy_folder(const std::string& from, const std::string& to) {
    if (mkdir(to.c_str(), 0777) != 0) {
        return errno;
    }
    const int from_fd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (from_fd < 0) {
        // A save without its system folder gets an empty one back.
        return errno == ENOENT ? 0 : errno;
    }
    const int to_fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (to_fd < 0) {
        const int error = errno;
        close(from_fd);
        return error;
    }
    const int error = copy_folder_at(from_fd, to_fd, 0);
    close(from_fd);
    close(to_fd);
    return error;
}

int write_mark(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    return close(fd) == 0 ? 0 : errno;
}

bool ends_with(const char* name, const char* suffix) {
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(suffix);
    return n > s && std::strcmp(name + n - s, suffix) == 0;
}

// Drops a folder by renaming it to a hidden name first: the rename is the step that counts;
// a removal cut short afterwards is finished by remove_save_leftovers. 0 once the folder is
// out of sight (also when it was not there), else the host error of the rename.
int drop_folder(const SaveFolders& save, const std::string& path, const char* suffix) {
    const std::string gone = hidden(save, suffix);
    Platform::RemoveTree(gone.c_str());
    if (rename(path.c_str(), gone.c_str()) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    sync_folder(save.root);
    save_step("folder hidden");
    Platform::RemoveTree(gone.c_str());
    return 0;
}

} // namespace

void set_save_step_hook_for_test(SaveStepHook hook) {
    g_step_hook.store(hook, std::memory_order_release);
}

void save_step(const char* step) {
    if (const SaveStepHook hook = g_step_hook.load(std::memory_order_acquire)) {
        hook(step);
    }
}

int make_save_folders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            return -1;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    return is_folder(path) ? 0 : -1;
}

int make_save_backup(const SaveFolders& save, bool created) {
    const std::string building = hidden(save, kBuilding);
    Platform::RemoveTree(building.c_str());
    int error = 0;
    if (created) {
        error = mkdir(building.c_str(), 0777) == 0 ? write_mark(building + "/" + kCreatedMark)
                                                   : errno;
    } else {
        if (mkdir(building.c_str(), 0777) != 0) {
            error = errno;
        } else {
            error = copy_folder(save.data, building + "/data");
            if (error == 0) {
                error = copy_folder(save.system, building + "/sys");
            }
        }
    }
    if (error == 0) {
        error = sync_file_system(building);
    }
    if (error == 0 && rename(building.c_str(), save.backup.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        Platform::RemoveTree(building.c_str());
        return error;
    }
    sync_folder(save.root);
    save_step("backup in place");
    return 0;
}

int commit_save_backup(const SaveFolders& save) {
    if (const int error = sync_file_system(save.root)) {
        return error;
    }
    save_step("save flushed");
    return drop_folder(save, save.backup, kDropping);
}

int restore_save_backup(const SaveFolders& save) {
    if (!is_folder(save.backup)) {
        return 0;
    }
    if (exists(save.backup + "/" + kCreatedMark)) {
        if (drop_folder(save, save.data, kDeleting) != 0 ||
            drop_folder(save, save.system, kDeletingSystem) != 0) {
            return -1;
        }
    } else {
        const std::pair<const char*, const std::string*> parts[] = {{"/data", &save.data},
                                                                    {"/sys", &save.system}};
        for (const auto& [part, live] : parts) {
            const std::string copy = save.backup + part;
            // A part already moved back by an earlier, interrupted restore is gone from the
            // backup; the live folder is then the restored one.
            if (!is_folder(copy)) {
                continue;
            }
            if (!Platform::RemoveTree(live->c_str())) {
                return -1;
            }
            save_step("live folder removed");
            if (rename(copy.c_str(), live->c_str()) != 0) {
                return -1;
            }
            sync_folder(save.root);
            save_step("copy moved back");
        }
    }
    return drop_folder(save, save.backup, kDropping) == 0 ? 1 : -1;
}

void remove_save_leftovers(const std::string& root,
                           const std::function<bool(const std::string& name)>& in_use) {
    DIR* listing = opendir(root.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        const size_t length = std::strlen(name);
        size_t cut = 0;
        for (const char* suffix : {kBuilding, kDropping, kDeletingSystem, kDeleting}) {
            if (cut == 0 && name[0] == '.' && ends_with(name, suffix)) {
                cut = std::strlen(suffix);
            }
        }
        // Work of a save that a live process holds is not left over: it is under way.
        if (cut != 0 && !in_use(std::string(name + 1, length - 1 - cut))) {
            leftovers.push_back(root + "/" + name);
        }
    }
    closedir(listing);
    for (const std::string& path : leftovers) {
        Platform::RemoveTree(path.c_str());
    }
}

int delete_save_folders(const SaveFolders& save) {
    const int data = drop_folder(save, save.data, kDeleting);
    const int system = drop_folder(save, save.system, kDeletingSystem);
    const int backup = drop_folder(save, save.backup, kDropping);
    return data == 0 && system == 0 && backup == 0 ? 0 : -1;
}

int replace_save_file(const std::string& path, const void* bytes, size_t size) {
    // Nothing on the way is followed: a link planted as the system folder or as the file would
    // otherwise carry the write outside the save. The rename replaces a link itself.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) {
        return errno;
    }
    static std::atomic<unsigned> counter{0};
    const std::string temporary = "." + name + ".tmp-" + std::to_string(getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1));
    const int fd = openat(folder_fd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        error = write_all(fd, static_cast<const char*>(bytes), size);
        if (error == 0 && fsync(fd) != 0) {
            error = errno;
        }
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) {
            error = errno;
        }
        if (error != 0) {
            unlinkat(folder_fd, temporary.c_str(), 0);
        } else {
            fsync(folder_fd);
        }
    }
    close(folder_fd);
    save_step("file replaced");
    return error;
}
