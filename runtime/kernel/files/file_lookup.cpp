// The binder's lookup of the file natives, the statistics line and the test reset.

#include <cstdio>
#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/kernel/files/file_natives.h"
#include "runtime/kernel/files/file_state.h"
#include "runtime/kernel/files/guest_files.h"

namespace {

// Each FILE_NATIVE line of the included list becomes one row, pairing its symbol with the
// function's address as an untyped pointer.
const LibraryTableRow kFileNatives[] = {
#define FILE_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/files/file_natives.inc"
#undef FILE_NATIVE
};

} // namespace

void* lookup_file_natives(const char* import_name) {
    // The row count comes from the array itself, so a native added to the list needs no change
    // here.
    return find_in_library_table(kFileNatives, std::size(kFileNatives), import_name);
}

void print_file_statistics() {
    const FileCounters& counters = file_counters();
    // Each counter is loaded by itself, so a line printed while other threads use files may mix
    // slightly different moments.
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                static_cast<size_t>(counters.opened.load()), static_cast<size_t>(counters.reads.load()),
                static_cast<unsigned long long>(counters.bytes_read.load()),
                static_cast<size_t>(counters.writes.load()), static_cast<size_t>(counters.not_found.load()));
}

void reset_guest_files_for_test() {
    reset_descriptors_for_test();
    // The limit is not part of the descriptor table, so it needs its own reset.
    set_host_read_limit_for_test(0);
}
