#pragma once
// The guest exports of the event-queue module (System V, guest pointers used as they are) and
// its registration into the symbol registry. Handles are i32; ids are i32 sign-extended to the
// 64-bit ident.

#include <cstdint>
#include <optional>

#include "core/libraries/kernel/equeue.h"

struct HleSymbolResolver;

namespace Libraries::Kernel {

// Result codes.
inline constexpr int32_t kEqueueNoSuchEvent = static_cast<int32_t>(0x80020002);   // ENOENT
inline constexpr int32_t kEqueueUnknownHandle = static_cast<int32_t>(0x80020009); // EBADF
inline constexpr int32_t kEqueueCannotAdd = static_cast<int32_t>(0x8002000C);     // ENOMEM
inline constexpr int32_t kEqueueBadAddress = static_cast<int32_t>(0x8002000E);    // EFAULT
inline constexpr int32_t kEqueueInvalid = static_cast<int32_t>(0x80020016);       // EINVAL
inline constexpr int32_t kEqueueTimedOut = static_cast<int32_t>(0x8002003C);      // ETIMEDOUT
inline constexpr int32_t kEqueueNameTooLong = static_cast<int32_t>(0x8002003F);   // ENAMETOOLONG

int32_t posix_kqueue();
int32_t posix_kevent(int32_t handle, const GuestEventRecord* changes, int32_t change_count,
                     GuestEventRecord* results, int32_t result_capacity,
                     const GuestTimespec* timeout);
int32_t sceKernelCreateEqueue(int64_t* out_handle, const char* name);
int32_t DeleteEventQueue(int32_t handle);
int32_t sceKernelWaitEqueue(int32_t handle, GuestEventRecord* results, int32_t capacity,
                            int32_t* out_count, const uint32_t* timeout_us);
uint64_t sceKernelGetEventUserData(const GuestEventRecord* event);
int32_t sceKernelAddUserEvent(int32_t handle, int32_t id);
int32_t AddUserEventWithClear(int32_t handle, int32_t id);
int32_t AddHighResTimerEvent(int32_t handle, int32_t id, const GuestTimespec* period,
                             uint64_t udata);
int32_t DeleteHighResTimerEvent(int32_t handle, int32_t id);
int32_t AddTimerEvent(int32_t handle, int32_t id, uint32_t period_us, uint64_t udata);
int32_t DeleteTimerEvent(int32_t handle, int32_t id);
int32_t TriggerUserEvent(int32_t handle, int32_t id, uint64_t udata);
int32_t sceKernelDeleteUserEvent(int32_t handle, int32_t id);
uint64_t GetEventIdent(const GuestEventRecord* event);
int32_t GetEventFilter(const GuestEventRecord* event);
// GetEventData is declared with the host interface in equeue.h.

// posix_kevent's wait in µs: 64-bit arithmetic, negative parts counted as 0, saturating.
uint64_t KeventTimeoutMicroseconds(const GuestTimespec& timeout);

// Registers the 17 exports under module "libkernel" through LibraryRegistrar.
void RegisterEventQueueLib(HleSymbolResolver* resolver);

} // namespace Libraries::Kernel
