#pragma once
// One lookup for the camera and Audio3d exports.
#include <cstddef>

struct LibraryTableRow;
void* lookup_camera_audio3d_natives(const char* import_name);
const LibraryTableRow* camera_audio3d_native_table(size_t* count);
