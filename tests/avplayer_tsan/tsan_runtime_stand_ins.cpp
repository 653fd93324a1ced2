// The few runtime services the movie player calls, for its ThreadSanitizer build: the real ones
// sit in the runtime library among code that maps guest memory at fixed addresses, which cannot
// run under the sanitizer. Mounts are a small table; a missing name is matched without regard to
// ASCII case, as the runtime does.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>

#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace {

std::mutex g_mounts_mutex;
std::map<std::string, std::string>& mounts() {
    static auto* table = new std::map<std::string, std::string>;
    return *table;
}

} // namespace

int add_guest_mount(const char* guest_path, const char* host_path) {
    std::lock_guard lock(g_mounts_mutex);
    mounts()[guest_path] = host_path;
    return 0;
}

void remove_guest_mount(const char* guest_path) {
    std::lock_guard lock(g_mounts_mutex);
    mounts().erase(guest_path);
}

int guest_path_to_host(const char* guest_path, char* output, size_t output_size) {
    namespace fs = std::filesystem;
    std::lock_guard lock(g_mounts_mutex);
    const std::string path = guest_path != nullptr ? guest_path : "";
    for (const auto& [guest, host] : mounts()) {
        if (!path.starts_with(guest + "/")) {
            continue;
        }
        fs::path resolved = fs::path{host} / path.substr(guest.size() + 1);
        std::error_code ec;
        if (!fs::exists(resolved, ec)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(resolved.parent_path(), ec)) {
                if (strcasecmp(entry.path().filename().c_str(), resolved.filename().c_str()) == 0) {
                    resolved = entry.path();
                }
            }
        }
        const std::string text = resolved.string();
        if (text.size() >= output_size) {
            return ENAMETOOLONG;
        }
        std::memcpy(output, text.c_str(), text.size() + 1);
        return 0;
    }
    return ENOENT;
}

void name_host_thread(const char*) {}

// No rasterizer is attached in these runs: the real door then forwards nothing either.
namespace Core {
MemoryManager& MemoryManager::Instance() {
    static auto* instance = new MemoryManager;
    return *instance;
}
void MemoryManager::InvalidateMemory(uint64_t, uint64_t) {}
} // namespace Core
