#pragma once
// The guest descriptor table for runtime-internal users (trophies, memory mapping of files) and
// the binder's lookup of the file natives. Results are negated host errno values on failure.
#include <chrono>
#include <cstddef>
#include <cstdint>

// Console open flags (FreeBSD's numbers).
inline constexpr int32_t kGuestOpenWriteOnly = 0x1;
inline constexpr int32_t kGuestOpenReadWrite = 0x2;
inline constexpr int32_t kGuestOpenAppend = 0x8;
inline constexpr int32_t kGuestOpenCreate = 0x200;
inline constexpr int32_t kGuestOpenTruncate = 0x400;
inline constexpr int32_t kGuestOpenExclusive = 0x800;
inline constexpr int32_t kGuestOpenDirectory = 0x20000;

inline constexpr int32_t kGuestDescriptorCount = 1024;
inline constexpr int32_t kFirstGuestDescriptor = 3;

// A descriptor from 3 to 1023, or a negated host errno.
int32_t guest_file_open(const char* guest_path, int32_t flags);
int32_t guest_file_close(int32_t descriptor);
// The byte count, or a negated host errno.
int64_t guest_file_read(int32_t descriptor, void* buffer, uint64_t length);
int64_t guest_file_pread(int32_t descriptor, void* buffer, uint64_t length, int64_t offset);

// Open descriptors of files below a guest folder ("/savedata0") that may write: the save data
// commits a save only when none is left.
size_t guest_files_open_for_writing(const char* guest_folder);
// Finished closes of guest descriptors so far; the wait sleeps until there are more than `seen`
// or the deadline has passed.
uint64_t guest_file_closes();
void wait_guest_file_close(uint64_t seen, std::chrono::steady_clock::time_point deadline);

// "Runtime: files opened=..., reads=... (... bytes), writes=..., not found=..." on stdout.
void print_file_statistics();

// The binder's lookup of the 23 file natives; null for any other import name.
void* lookup_file_natives(const char* import_name);

// Tests: the most one host read asks for (0 restores the usual 0x7FFFF000), to make the host
// come back short; closing every descriptor and zeroing the counters.
void set_host_read_limit_for_test(uint64_t limit);
void reset_guest_files_for_test();
