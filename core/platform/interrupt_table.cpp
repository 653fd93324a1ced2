/*
 * Keeps, for every accepted interrupt id, a list of lasting handlers keyed by owner and a queue of
 * one-shot handlers, and runs them when the id is signalled. Registration, removal and signalling
 * find the slot by the id's number and hold that slot's mutex, so work on one id does not block
 * another. Handlers run on the signalling thread, inside that lock.
 */
#include "core/platform/interrupt_table.h"

#include <algorithm>

#include "common/assert.h"

namespace Platform {

std::string_view InterruptIdName(InterruptId id) {
    switch (id) {
#define X(name, value)                                                                             \
    case InterruptId::name:                                                                        \
        return #name;
#include "core/platform/interrupt_ids.inc"
#undef X
    }
    // The switch has no default, so an id without an enumerator lands here.
    return {};
}

InterruptTable& InterruptTable::Instance() {
    // Leaked: handlers may still be signalled while the process ends.
    static auto* table = new InterruptTable;
    return *table;
}

InterruptTable::Context& InterruptTable::ContextOf(InterruptId id) {
    // Unchecked index: callers assert the id first. With 65 slots, id 64 is the last that fits.
    return contexts[static_cast<uint32_t>(id)];
}

void InterruptTable::Register(InterruptId id, InterruptHandler handler, const void* owner) {
    const bool inserted = TryRegister(id, std::move(handler), owner);
    ASSERT_MSG(inserted, "The handler is already registered!");
}

bool InterruptTable::TryRegister(InterruptId id, InterruptHandler handler, const void* owner) {
    ASSERT_MSG(static_cast<uint32_t>(id) <= kMaxInterruptId, "Invalid IRQ number");
    Context& context = ContextOf(id);
    std::lock_guard guard{context.lock};
    // Only the owner's address is compared, so a second, different function from the same owner is
    // refused too.
    const auto same_owner = [owner](const auto& entry) { return entry.first == owner; };
    if (std::ranges::any_of(context.permanent, same_owner)) {
        return false;
    }
    context.permanent.emplace_back(owner, std::move(handler));
    return true;
}

void InterruptTable::Unregister(InterruptId id, const void* owner) {
    ASSERT_MSG(static_cast<uint32_t>(id) <= kMaxInterruptId, "Invalid IRQ number");
    Context& context = ContextOf(id);
    std::lock_guard guard{context.lock};
    // Signal holds this lock while handlers run, so after the return no other thread is still
    // inside the owner's handler for this id.
    std::erase_if(context.permanent, [owner](const auto& entry) { return entry.first == owner; });
}

void InterruptTable::RegisterOnce(InterruptId id, InterruptHandler handler) {
    ASSERT_MSG(static_cast<uint32_t>(id) <= kMaxInterruptId, "Invalid IRQ number");
    Context& context = ContextOf(id);
    std::lock_guard guard{context.lock};
    context.once.push_back(std::move(handler));
}

void InterruptTable::Signal(InterruptId id) {
    ASSERT_MSG(static_cast<uint32_t>(id) <= kMaxInterruptId, "Unexpected IRQ signaled");
    Context& context = ContextOf(id);
    std::lock_guard guard{context.lock};
    LOG_TRACE("Core", "IRQ signaled: {}", InterruptIdName(id));
    for (const auto& [owner, handler] : context.permanent) {
        handler(id);
    }
    // One queued handler per signal: several queued flips need as many signals.
    if (!context.once.empty()) {
        // Moved out first, because pop_front destroys the queue's element.
        InterruptHandler handler = std::move(context.once.front());
        context.once.pop_front();
        handler(id);
    }
}

} // namespace Platform
