/*
 * Fixes the binary contract between the game and the file natives: the records they fill in the
 * caller's buffers, the mode values stored there and the function signatures. The records are
 * written with the game's field widths, so the size and offset checks stop the build if an edit
 * shifts a field. In the stat and open code, natives with both a sce-named and a POSIX-named form
 * share one worker that answers a negated host errno, and the wrapper only converts that value.
 */
#pragma once
// The libkernel file natives the game calls (System V). sce-named natives return 0x80020000 OR
// the console errno (sign-extended) on failure; the POSIX-named ones set the caller's errno cell
// and return -1.
#include <cstddef>
#include <cstdint>

struct GuestTimespec64 {
    int64_t seconds;
    int64_t nanoseconds;
};

// The console's stat record; field offsets and widths are the game's.
struct GuestStat {
    uint32_t st_dev;
    uint32_t st_ino;
    uint16_t st_mode;
    uint16_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    // The fields before this one fill exactly 24 bytes, which keeps the 8-byte members aligned
    // without padding.
    GuestTimespec64 st_atim;
    GuestTimespec64 st_mtim;
    GuestTimespec64 st_ctim;
    int64_t st_size;
    int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    int32_t spare;
    GuestTimespec64 st_birthtim;
};
// The last field starts at 104 and takes 16 bytes, hence 120; a larger record would write past the
// one the caller set aside.
static_assert(sizeof(GuestStat) == 120);
static_assert(offsetof(GuestStat, st_mode) == 8);
static_assert(offsetof(GuestStat, st_atim) == 24);
static_assert(offsetof(GuestStat, st_size) == 72);
static_assert(offsetof(GuestStat, st_blksize) == 88);
static_assert(offsetof(GuestStat, st_birthtim) == 104);

// The header of one record stored by sceKernelGetdirentries; the name follows.
struct GuestDirent {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
};
// The name begins at byte 8 of a record, so this size must not grow.
static_assert(sizeof(GuestDirent) == 8);

// In octal the three modes are 040755, 0100644 and 020777: the type bits for folder, regular file
// and character device, with fixed permissions.
inline constexpr uint16_t kGuestModeDirectory = 0x41ED;
inline constexpr uint16_t kGuestModeFile = 0x81A4;
inline constexpr uint16_t kGuestModeDevice = 0x21FF;

namespace libkernel {

int64_t sceKernelOpen(const char* path, int32_t flags, uint32_t mode);
int64_t sceKernelClose(int32_t descriptor);
int64_t sceKernelRead(int32_t descriptor, void* buffer, uint64_t length);
int64_t guest_read(int32_t descriptor, void* buffer, uint64_t length);
int64_t sceKernelPread(int32_t descriptor, void* buffer, uint64_t length, int64_t offset);
int64_t sceKernelWrite(int32_t descriptor, const void* buffer, uint64_t length);
int64_t guest_write(int32_t descriptor, const void* buffer, uint64_t length);
int64_t sceKernelPwrite(int32_t descriptor, const void* buffer, uint64_t length, int64_t offset);
int64_t sceKernelLseek(int32_t descriptor, int64_t offset, int32_t whence);
// Takes the same path as guest_fstat below; the two differ only in how a failure is reported.
int64_t sceKernelFstat(int32_t descriptor, GuestStat* record);
int32_t guest_fstat(int32_t descriptor, GuestStat* record);
int64_t sceKernelStat(const char* path, GuestStat* record);
int64_t sceKernelGetdirentries(int32_t descriptor, char* buffer, int32_t length,
                               int64_t* base_position);
int64_t sceKernelRename(const char* old_path, const char* new_path);
int32_t guest_rename(const char* old_path, const char* new_path);
int64_t sceKernelFtruncate(int32_t descriptor, int64_t length);
int64_t sceKernelTruncate(const char* path, int64_t length);
int64_t sceKernelFsync(int32_t descriptor);
int64_t sceKernelMkdir(const char* path, uint32_t mode);
int32_t guest_mkdir(const char* path, uint32_t mode);
int32_t guest_rmdir(const char* path);
int64_t sceKernelRmdir(const char* path);
int64_t sceKernelUnlink(const char* path);

} // namespace libkernel
