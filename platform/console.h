#pragma once
// The standard output streams of a command-line program: a terminal, a pipe or a file.
#include <cstddef>

#include "platform/file.h"

namespace Platform {

FileHandle StandardOutputHandle();
FileHandle StandardErrorHandle();

// Writes all the bytes, retrying interrupted and partial writes. False when the handle is
// invalid or closed, or the reader has gone.
bool WriteToStream(FileHandle handle, const void* bytes, size_t size);

// A write to a pipe whose reader has gone fails instead of ending the process. Children
// started through StartChildWithJoinedOutput get default signal handling back.
void KeepRunningWhenReaderGoes();

} // namespace Platform
