#pragma once
// Positioned reads and writes of host files and recursive deletion, shared by the file
// modules. Failures leave the host errno set; map_host_errno turns it into the console's.
#include <cstdint>

#include "platform/file.h"

// Reads or writes up to length bytes at offset without moving the file position, in pieces
// of at most 1 GiB: the bytes done (fewer at the end of the file or when a piece falls
// short), or -1 with errno set when nothing could be done (EBADF for no file, EINVAL for a
// negative offset).
int64_t host_pread(Platform::FileHandle file, void* buffer, uint64_t length, int64_t offset);
int64_t host_pwrite(Platform::FileHandle file, const void* buffer, uint64_t length, int64_t offset);

// Deletes a file, a link or a folder with everything below it; links are removed, not
// followed. A path that does not exist gives 0; -1 when anything could not be removed.
int remove_tree(const char* path);
