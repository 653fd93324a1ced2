#pragma once
// State shared by the file module's parts: the file mutex, the descriptor table with its holds,
// directory listings, counters and the trace switch.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/kernel/files/guest_files.h"

enum GuestDeviceKind : int32_t {
    kGuestDeviceNone = 0,
    kGuestDeviceRandom = 1,
    kGuestDeviceZero = 2,
    kGuestDeviceNull = 3,
};

// A snapshot of one folder taken when it is opened; "." and ".." included, host order.
struct DirectoryListing {
    std::vector<char> names;  // every name NUL-terminated, one after the other
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> types;  // 4 folder, 8 regular file, 0 anything else
    uint64_t count = 0;
    std::string host_folder;  // for the status of the open folder
};

inline constexpr size_t kDescriptorPathSize = 512;

struct GuestDescriptor {
    int32_t in_use;
    int32_t host_descriptor;  // -1 for devices and folders
    int32_t device_kind;
    DirectoryListing* listing;
    uint64_t position;  // next listing entry
    char guest_path[kDescriptorPathSize];
    // Bit 31 while open; the low bits count the calls using the entry. The host descriptor is
    // closed, and the number freed, only when the entry is closed and no call uses it.
    std::atomic<uint32_t> holds;
};

inline constexpr uint32_t kDescriptorOpen = 0x80000000u;

// Guards the mount table, the folders, descriptor allocation and release, and folder listings.
std::mutex& file_mutex();

// The entry of an open descriptor from 3 to 1023, held until release_descriptor; null when the
// number is not open.
GuestDescriptor* hold_descriptor(int32_t number);
void release_descriptor(GuestDescriptor* entry);
// The entry itself (callers hold the file mutex and check it).
GuestDescriptor* descriptor_entry(int32_t number);

// The lowest free number from 3, or -EMFILE (the host descriptor and listing are then freed).
int32_t allocate_descriptor(int32_t host_descriptor, int32_t device_kind, DirectoryListing* listing,
                            const char* guest_path);

// A use of a descriptor number by read, write and their kin: 0 to 2 stand for the host's
// standard streams, 3 to 1023 are held for the call.
class DescriptorUse {
public:
    explicit DescriptorUse(int32_t number);
    ~DescriptorUse();
    DescriptorUse(const DescriptorUse&) = delete;
    DescriptorUse& operator=(const DescriptorUse&) = delete;

    bool valid() const { return valid_; }
    GuestDescriptor* entry() const { return entry_; }  // null for 0 to 2
    int32_t device_kind() const { return entry_ != nullptr ? entry_->device_kind : 0; }
    int32_t host_descriptor() const { return host_; }
    bool is_directory() const { return valid_ && device_kind() == 0 && host_ < 0; }
    const char* path() const { return entry_ != nullptr ? entry_->guest_path : "?"; }

private:
    GuestDescriptor* entry_ = nullptr;
    int32_t host_ = -1;
    bool valid_ = false;
};

// Lists a host folder (with the game folder's extra names when it lies in the update folder);
// null when the folder cannot be opened.
DirectoryListing* list_directory(const char* host_folder);

// The game and update folders, copied under the file mutex.
void copy_game_and_update_folders(std::string* game, std::string* update);

struct FileCounters {
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> not_found{0};
};
FileCounters& file_counters();

// DUSKREND_FILE_TRACE, read once: on for a leading '1'.
bool file_trace_on();

// The console result of a failed native: sce-named natives answer 0x80020000 OR the console
// errno sign-extended; POSIX-named ones set the errno cell and answer -1.
int64_t kernel_file_error(int host_errno);
int32_t posix_file_error(int host_errno);

// Resets the descriptor table (tests only).
void reset_descriptors_for_test();

// The device a guest path names exactly, or kGuestDeviceNone.
int32_t guest_device_kind(const char* guest_path);
