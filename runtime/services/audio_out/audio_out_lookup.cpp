/*
 * Builds the table of audio output natives from an include list, then offers it in two ways: a
 * search by import name, and the whole table with its row count.
 */
#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/services/audio_out/audio_out.h"

namespace {

const LibraryTableRow kAudioOutNatives[] = {
#define AUDIO_OUT_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/audio_out/audio_out_natives.inc"
#undef AUDIO_OUT_NATIVE
};

} // namespace

void* lookup_audio_out_natives(const char* import_name) {
    return find_in_library_table(kAudioOutNatives, std::size(kAudioOutNatives), import_name);
}

const LibraryTableRow* audio_out_native_table(size_t* count) {
    *count = std::size(kAudioOutNatives);
    return kAudioOutNatives;
}
