// The guest call chain of the calling thread, read from its stack: every word that points just
// past a call instruction inside a module's text is taken for a return address.

#include <cstdio>
#include <cstring>

#include "platform/guest_tls.h"
#include "runtime/kernel/threads/stack_bounds.h"
#include "runtime/modules/module_services.h"
#include "runtime/modules/module_state.h"

namespace {

constexpr uint64_t kStackWindow = 64 * 1024;
// A call is at least 2 bytes (call through a register) and at most 7 before the return address.
constexpr uint64_t kLongestCall = 7;

// E8 rel32 ends 5 bytes before; the FF /2 forms end 2, 3, 6 or 7 bytes before.
bool follows_call(const uint8_t* return_address) {
    return return_address[-5] == 0xE8 || return_address[-2] == 0xFF ||
           return_address[-3] == 0xFF || return_address[-6] == 0xFF || return_address[-7] == 0xFF;
}

// The stack running now: a fiber's while one runs, else the thread's.
StackBounds running_stack() {
    if (const StackBounds bounds = current_stack_bounds(); bounds.limit != 0) {
        return bounds;
    }
    uint64_t low = 0;
    uint64_t size = 0;
    return Platform::CurrentThreadStack(&low, &size) ? StackBounds{low + size, low}
                                                     : StackBounds{0, 0};
}

} // namespace

void format_guest_callers(char* buffer, size_t size, uint32_t limit) {
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
    const ModuleState& state = module_state();
    const StackBounds stack = running_stack();
    const uint64_t top = stack.base;
    const uint64_t base = reinterpret_cast<uint64_t>(state.image_base);
    const uint64_t here = (reinterpret_cast<uint64_t>(__builtin_frame_address(0)) + 7) & ~uint64_t{7};
    if (state.image_base == nullptr || top == 0 || here < stack.limit || here >= top) {
        return;
    }
    const uint64_t end = top - here > kStackWindow ? here + kStackWindow : top;
    size_t used = 0;
    uint32_t frames = 0;
    for (uint64_t slot = here; slot + 8 <= end && frames < limit; slot += 8) {
        uint64_t word = 0;
        std::memcpy(&word, reinterpret_cast<const void*>(slot), sizeof(word));
        const LinkedModule* module = module_by_text_address(state, word);
        if (module == nullptr || word - base - module->unwind.text_offset < kLongestCall ||
            !follows_call(reinterpret_cast<const uint8_t*>(word))) {
            continue;
        }
        const int written = std::snprintf(buffer + used, size - used, "%s%.*s+0x%llx",
                                          frames == 0 ? "" : " ",
                                          static_cast<int>(sizeof(module->name)), module->name,
                                          static_cast<unsigned long long>(word - base - module->image_offset));
        if (written < 0 || static_cast<size_t>(written) >= size - used) {
            buffer[used] = '\0'; // an entry that does not fit is left out whole
            return;
        }
        used += static_cast<size_t>(written);
        ++frames;
    }
}
