/*
 * Gives each thread its own lazily made copy of a module's TLS image. Registration fills a
 * process-wide table without locking; an address request checks the pair against that table,
 * builds the calling thread's block on first use and returns the same block afterwards.
 */
#include "runtime/kernel/threads/module_tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kernel/threads/thread_internal.h"

namespace {

struct ModuleTlsEntry {
    uint64_t initial_contents = 0;
    uint64_t file_size = 0;
    uint64_t memory_size = 0;
};

// Written at start-up before any guest code runs; read-only afterwards.
ModuleTlsEntry g_entries[kModuleTlsIds];

thread_local void* t_blocks[kModuleTlsIds] = {};

[[noreturn]] void stop(const char* text) {
    std::fputs(text, stderr);
    exit_process_at_once(21);
}

} // namespace

void register_module_tls_entry(uint64_t module_id, uint64_t initial_contents, uint64_t file_size,
                               uint64_t memory_size) {
    if (module_id < kFirstModuleTlsId || module_id >= kModuleTlsIds) {
        stop("STOP: unsupported TLS module id\n");
    }
    g_entries[module_id] = {initial_contents, file_size, memory_size};
}

void* module_tls_get_addr(const uint64_t* pair) {
    if (pair == nullptr || pair[0] < kFirstModuleTlsId || pair[0] >= kModuleTlsIds) {
        stop("STOP: unsupported TLS module/offset\n");
    }
    const uint64_t id = pair[0];
    const ModuleTlsEntry& entry = g_entries[id];
    // A zero image address marks an unregistered id, so even a module without initial data needs a
    // non-zero one.
    if (entry.initial_contents == 0 || pair[1] >= entry.memory_size) {
        stop("STOP: unsupported TLS module/offset\n");
    }
    auto* block = static_cast<uint8_t*>(t_blocks[id]);
    if (block == nullptr) {
        // The zeroed tail is the uninitialised part: file size 16 and memory size 64 leave 48 zero
        // bytes after the copy.
        block = static_cast<uint8_t*>(std::calloc(1, entry.memory_size));
        if (block == nullptr) {
            std::fputs("Cannot allocate module TLS\n", stderr);
            exit_process_at_once(1);
        }
        // The file part can never be longer than the block.
        const uint64_t copy = entry.file_size < entry.memory_size ? entry.file_size : entry.memory_size;
        std::memcpy(block, reinterpret_cast<const void*>(entry.initial_contents), copy);
        t_blocks[id] = block;
    }
    return block + pair[1];
}

// Affects only the calling thread. Addresses handed out earlier become invalid, and a later access
// starts again from the initial contents.
void release_module_tls() {
    for (void*& block : t_blocks) {
        std::free(block);
        block = nullptr;
    }
}

void module_tls_reset_for_test() {
    for (ModuleTlsEntry& entry : g_entries) {
        entry = {};
    }
}
