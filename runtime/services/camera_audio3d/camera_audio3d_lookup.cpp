/*
 * Resolves an import name to the function that implements it, for the camera and Audio3d exports
 * together. The rows come from one .inc list expanded into a single array, which both the name
 * lookup and the table accessor use.
 */
#include "runtime/services/camera_audio3d/camera_audio3d_lookup.h"

#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/services/camera_audio3d/audio3d.h"
#include "runtime/services/camera_audio3d/camera.h"

namespace {

const LibraryTableRow kCameraAudio3dNatives[] = {
#define CAMERA_AUDIO3D_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/camera_audio3d/camera_audio3d_natives.inc"
#undef CAMERA_AUDIO3D_NATIVE
};

} // namespace

void* lookup_camera_audio3d_natives(const char* import_name) {
    return find_in_library_table(kCameraAudio3dNatives, std::size(kCameraAudio3dNatives), import_name);
}

const LibraryTableRow* camera_audio3d_native_table(size_t* count) {
    *count = std::size(kCameraAudio3dNatives);
    return kCameraAudio3dNatives;
}
