/*
 * Declares the thread calls that guest code imports, together with the table that resolves import
 * names to them. Most scePthread calls return 0 or a kernel error code, and the pthread versions
 * run the same code and pass its result through posix_result. Thread and attribute pointers are
 * checked against the lists in ThreadRegistry before use. An attribute object must be initialised
 * before the other attribute calls accept it, and creating a thread copies it, so it may be
 * destroyed straight afterwards.
 */
#pragma once
// The libkernel thread exports (System V). Handles are GuestThread pointers; an attribute
// argument is the address of the game's variable that holds a GuestThreadAttr pointer.
#include <cstdint>

#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/kernel_error.h"
#include "runtime/binder/library_table.h"

namespace libkernel {

GuestThread* scePthreadSelf();
int32_t* error_cell(); // __error

int32_t scePthreadAttrInit(GuestThreadAttr** attr);
// Frees the object and sets the game's variable to null.
int32_t scePthreadAttrDestroy(GuestThreadAttr** attr);
// Fills an object that is already initialised with the thread's current attributes.
int32_t scePthreadAttrGet(GuestThread* thread, GuestThreadAttr** attr);
int32_t scePthreadAttrGetaffinity(GuestThreadAttr** attr, uint64_t* mask);
int32_t scePthreadAttrSetstacksize(GuestThreadAttr** attr, uint64_t size);
int32_t scePthreadAttrSetdetachstate(GuestThreadAttr** attr, int32_t state);
int32_t scePthreadAttrSetschedpolicy(GuestThreadAttr** attr, int32_t policy);
int32_t scePthreadAttrSetschedparam(GuestThreadAttr** attr, const int32_t* param);
int32_t scePthreadAttrGetschedparam(GuestThreadAttr** attr, int32_t* param);
int32_t scePthreadAttrSetaffinity(GuestThreadAttr** attr, uint64_t mask);
// Accepts 0 or 4.
int32_t scePthreadAttrSetinheritsched(GuestThreadAttr** attr, int32_t inherit);

// A null `attr` selects the defaults. `*thread` is written before the new thread starts.
int32_t scePthreadCreate(GuestThread** thread, GuestThreadAttr** attr, uint64_t entry,
                         uint64_t argument, const char* name);
// `value` may be null. A thread can be joined once, and a detached one not at all.
int32_t scePthreadJoin(GuestThread* thread, uint64_t* value);
int32_t scePthreadDetach(GuestThread* thread);
[[noreturn]] void scePthreadExit(uint64_t value);
int32_t scePthreadYield();
int32_t scePthreadGetprio(GuestThread* thread, int32_t* priority);
int32_t scePthreadSetprio(GuestThread* thread, int32_t priority);
int32_t scePthreadGetaffinity(GuestThread* thread, uint64_t* mask);
int32_t scePthreadSetaffinity(GuestThread* thread, uint64_t mask);
int32_t scePthreadSetschedparam(GuestThread* thread, int32_t policy, const int32_t* param);
// Returns 1 for the same handle and 0 otherwise, not an error code.
int32_t scePthreadEqual(GuestThread* a, GuestThread* b);
int32_t scePthreadGetthreadid();

int32_t pthread_attr_init(GuestThreadAttr** attr);
int32_t pthread_attr_destroy(GuestThreadAttr** attr);
int32_t pthread_attr_setstacksize(GuestThreadAttr** attr, uint64_t size);
int32_t pthread_attr_setdetachstate(GuestThreadAttr** attr, int32_t state);
int32_t pthread_create_name_np(GuestThread** thread, GuestThreadAttr** attr, uint64_t entry,
                               uint64_t argument, const char* name);
int32_t pthread_create(GuestThread** thread, GuestThreadAttr** attr, uint64_t entry,
                       uint64_t argument);
int32_t pthread_join(GuestThread* thread, uint64_t* value);

} // namespace libkernel

// The function for one of the thread exports' full import names ("NID#libkernel"), else null.
void* lookup_thread_natives(const char* import_name);
// The constant table behind the lookup, in lookup order.
const LibraryTableRow* thread_native_table(size_t* count);
