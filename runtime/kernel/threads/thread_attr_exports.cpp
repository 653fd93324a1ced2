// Thread attribute objects.

#include <cstring>
#include <mutex>

#include "runtime/kernel/threads/thread_exports.h"
#include "runtime/kernel/threads/thread_registry.h"
#include "runtime/memory/low_alloc.h"

namespace {

// Validates the variable, checks the value, then runs `store` on the live object.
template <typename Store>
int32_t with_attr(GuestThreadAttr** attr, bool value_ok, Store store) {
    // Each failure returns before `store` runs, so a refused call leaves the object unchanged.
    if (const int32_t error = validate_attr_variable(attr); error != 0) {
        return error;
    }
    if (!value_ok) {
        return kKernelEINVAL;
    }
    // The getters and setters below dereference `mask` or `param` only inside `store`, which is
    // reached after value_ok has ruled out null.
    store(**attr);
    return 0;
}

} // namespace

namespace libkernel {

// Fills a new object with defaults, links it into the registry and only then writes its address to
// the game's variable. Being on that list is what makes the object valid to the other calls, since
// validate_attr_variable looks for it there. On failure the variable keeps its old value.
int32_t scePthreadAttrInit(GuestThreadAttr** attr) {
    if (attr == nullptr) {
        return kKernelEINVAL;
    }
    auto* object = static_cast<GuestThreadAttr*>(runtime_low_alloc(sizeof(GuestThreadAttr)));
    if (object == nullptr) {
        return kKernelENOMEM;
    }
    std::memset(object, 0, sizeof(GuestThreadAttr));
    object->magic = kGuestThreadAttrMagic;
    object->detach_state = 0;
    object->sched_policy = 1;
    object->priority = kDefaultGuestPriority;
    // This 4 and the guard size of 4096 differ from fill_record_defaults, which uses 0 for both. A
    // thread created with an attribute object copies these values; one created without gets the
    // zeros.
    object->inherit_sched = 4;
    object->stack_size = kDefaultGuestStackSize;
    object->guard_size = 4096;
    object->affinity_mask = kDefaultAffinityMask;
    object->stack_addr = 0;
    {
        ThreadRegistry& registry = thread_registry();
        std::lock_guard lock(registry.mutex);
        object->next = registry.attributes;
        registry.attributes = object;
    }
    *attr = object;
    return 0;
}

// Takes the object off the list under the lock before freeing it, so no lookup can walk into freed
// memory. The variable is set to null on success, so a second destroy through it returns EINVAL.
int32_t scePthreadAttrDestroy(GuestThreadAttr** attr) {
    if (attr == nullptr || *attr == nullptr) {
        return kKernelEINVAL;
    }
    GuestThreadAttr* object = *attr;
    {
        ThreadRegistry& registry = thread_registry();
        std::lock_guard lock(registry.mutex);
        if (!find_attr_locked(registry, object)) {
            return kKernelEINVAL;
        }
        // Walks the links instead of the objects, so the head needs no special case: there the
        // link is registry.attributes itself.
        for (GuestThreadAttr** link = &registry.attributes; *link != nullptr;
             link = &(*link)->next) {
            if (*link == object) {
                *link = object->next;
                break;
            }
        }
    }
    object->magic = 0;
    runtime_low_free(object);
    *attr = nullptr;
    return 0;
}

// Overwrites an object that is already initialised; nothing is allocated here.
int32_t scePthreadAttrGet(GuestThread* thread, GuestThreadAttr** attr) {
    if (const int32_t error = validate_attr_variable(attr); error != 0) {
        return error;
    }
    if (thread == nullptr) {
        return kKernelEINVAL;
    }
    if (!find_thread(thread)) {
        return kKernelESRCH;
    }
    GuestThreadAttr* object = *attr;
    // The struct copy below also overwrites the list link, and a thread's own copy holds null
    // there. Without saving and restoring it, the older objects behind this one would drop off the
    // registry list.
    GuestThreadAttr* const next = object->next;
    *object = thread->attr;
    object->next = next;
    object->magic = kGuestThreadAttrMagic;
    // scePthreadDetach updates thread->detached and not the attribute copy, so the current state
    // is read from there.
    object->detach_state = thread->detached;
    // When the record has a stack range, its real size replaces the requested one.
    if (thread->stack_low != 0) {
        object->stack_addr = thread->stack_low;
        object->stack_size = thread->stack_size;
    }
    return 0;
}

int32_t scePthreadAttrGetaffinity(GuestThreadAttr** attr, uint64_t* mask) {
    return with_attr(attr, mask != nullptr, [&](GuestThreadAttr& a) { *mask = a.affinity_mask; });
}

// A size equal to the minimum is accepted.
int32_t scePthreadAttrSetstacksize(GuestThreadAttr** attr, uint64_t size) {
    return with_attr(attr, size >= kMinGuestStackSize, [&](GuestThreadAttr& a) { a.stack_size = size; });
}

int32_t scePthreadAttrSetdetachstate(GuestThreadAttr** attr, int32_t state) {
    return with_attr(attr, state == 0 || state == 1,
                     [&](GuestThreadAttr& a) { a.detach_state = static_cast<uint32_t>(state); });
}

// Policies 1, 2 and 3 pass; 0 and 4 give EINVAL.
int32_t scePthreadAttrSetschedpolicy(GuestThreadAttr** attr, int32_t policy) {
    return with_attr(attr, policy >= 1 && policy <= 3,
                     [&](GuestThreadAttr& a) { a.sched_policy = static_cast<uint32_t>(policy); });
}

// The priority is a single int32_t at `param`. It reaches a thread only through a later
// scePthreadCreate, which copies the object.
int32_t scePthreadAttrSetschedparam(GuestThreadAttr** attr, const int32_t* param) {
    return with_attr(attr, param != nullptr, [&](GuestThreadAttr& a) { a.priority = *param; });
}

int32_t scePthreadAttrGetschedparam(GuestThreadAttr** attr, int32_t* param) {
    return with_attr(attr, param != nullptr, [&](GuestThreadAttr& a) { *param = a.priority; });
}

// Every mask is accepted, so the one possible error is an invalid attribute variable.
int32_t scePthreadAttrSetaffinity(GuestThreadAttr** attr, uint64_t mask) {
    return with_attr(attr, true, [&](GuestThreadAttr& a) { a.affinity_mask = mask; });
}

int32_t scePthreadAttrSetinheritsched(GuestThreadAttr** attr, int32_t inherit) {
    return with_attr(attr, inherit == 0 || inherit == 4,
                     [&](GuestThreadAttr& a) { a.inherit_sched = static_cast<uint32_t>(inherit); });
}

int32_t pthread_attr_init(GuestThreadAttr** attr) {
    return posix_result(scePthreadAttrInit(attr));
}

int32_t pthread_attr_destroy(GuestThreadAttr** attr) {
    return posix_result(scePthreadAttrDestroy(attr));
}

int32_t pthread_attr_setstacksize(GuestThreadAttr** attr, uint64_t size) {
    return posix_result(scePthreadAttrSetstacksize(attr, size));
}

int32_t pthread_attr_setdetachstate(GuestThreadAttr** attr, int32_t state) {
    return posix_result(scePthreadAttrSetdetachstate(attr, state));
}

} // namespace libkernel
