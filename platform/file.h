#pragma once
// Host-specific operations on an open C-runtime stream.
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace Platform {

// A host file handle: a descriptor on POSIX hosts. kInvalidFileHandle is "none".
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFileHandle = -1;

// Each returns 0 on success or a host error code.
int CommitFile(std::FILE* stream);
int ResizeFile(std::FILE* stream, uint64_t size);
int FileSize(std::FILE* stream, uint64_t& size);
// Arranges for the file to vanish once the last handle to it closes.
int DeleteFileOnClose(std::FILE* stream, const std::filesystem::path& path);

// The stream's own handle (owned by the stream).
FileHandle StreamHandle(std::FILE* stream);
// A new handle to the same open file, for read-write mappings; closed with CloseFileHandle.
FileHandle DuplicateFileHandle(std::FILE* stream);
void CloseFileHandle(FileHandle handle);

// Opens an existing file (not a directory) for reading only; kInvalidFileHandle on failure,
// with the reason in LastErrorCode().
FileHandle OpenFileForReading(const char* path);
// Read up to size bytes from the file position, or from offset without moving it,
// retrying interrupted reads. Return the count read, 0 at end of file, -1 on failure.
int64_t ReadFile(FileHandle handle, void* buffer, uint64_t size);
int64_t ReadFileAt(FileHandle handle, void* buffer, uint64_t size, uint64_t offset);
// Writes up to size bytes at offset without moving the file position, retrying interrupted
// writes. Returns the count written or -1 on failure (the host error number stays set).
int64_t WriteFileAt(FileHandle handle, const void* buffer, uint64_t size, uint64_t offset);

// Deletes a file, a link or a whole directory tree. Links are removed, never followed, so a
// link to a folder outside the tree leaves that folder alone. A path that does not exist
// counts as removed. False when anything could not be removed (what could, is gone).
bool RemoveTree(const char* path);

} // namespace Platform
