/*
 * Finds functions by name in shared libraries that are loaded on first use. SharedLibraryFunction
 * takes a colon-separated list of libraries, opens the list once, keeps the handles for the life
 * of the process and searches them in the order given. A missing library or function ends the
 * process with a message on stderr, so callers never receive null. The cache is guarded by a
 * mutex, and the lookup itself runs outside it.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

namespace {

// Opens the names from left to right and returns the handles in that order, which later decides
// which library wins if two have the same function.
std::vector<void*> OpenLibraries(std::string_view names) {
    std::vector<void*> handles;
    while (!names.empty()) {
        const size_t end = names.find(':');
        const std::string name(names.substr(0, end));
        // For "a.so:b.so" the first round finds the colon at 4, takes "a.so" and leaves "b.so".
        // The second finds none, so substr takes the whole rest and the list becomes empty, which
        // ends the loop.
        names = end == std::string_view::npos ? std::string_view{} : names.substr(end + 1);
        // RTLD_NOW makes unresolved symbols fail here rather than at some later call, and
        // RTLD_LOCAL keeps the library's symbols from satisfying references in libraries loaded
        // afterwards.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "Cannot load %s: %s\n", name.c_str(), dlerror());
            std::abort();
        }
        handles.push_back(handle);
    }
    return handles;
}

} // namespace

void* SharedLibraryFunction(const char* libraries, const char* name) {
    static std::mutex mutex;
    // Keyed by the whole list string, so the same libraries in another order form a separate
    // entry. The transparent std::less<> lets find take a string_view without building a
    // std::string.
    static std::map<std::string, std::vector<void*>, std::less<>> opened;
    std::vector<void*> handles;
    {
        const std::scoped_lock lock{mutex};
        auto it = opened.find(std::string_view{libraries});
        if (it == opened.end()) {
            // Loading happens under the lock, so threads that ask for the same new list at once
            // open it a single time; the others wait and then find the entry.
            it = opened.emplace(libraries, OpenLibraries(libraries)).first;
        }
        // Copied so that the search below can run after the lock is released.
        handles = it->second;
    }
    // dlsym on a handle searches that library and its dependencies only.
    for (void* handle : handles) {
        // The first library that has the name wins; a null result just moves on to the next
        // handle.
        if (void* function = dlsym(handle, name)) {
            return function;
        }
    }
    // Also reached with an empty library list, which gives no handles to search.
    std::fprintf(stderr, "No function %s in %s\n", name, libraries);
    std::abort();
}

} // namespace Platform
