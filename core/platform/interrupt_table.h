#pragma once
// The GPU's interrupts as numbered events: code that reacts to one registers a
// handler; the command processor signals the id when the GPU work reaches it.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {

enum class InterruptId : uint32_t {
#define X(name, value) name = value,
#include "core/platform/interrupt_ids.inc"
#undef X
};

// Ids above this are refused.
inline constexpr uint32_t kMaxInterruptId = 64;

// The enumerator name, or an empty text for an id without one.
std::string_view InterruptIdName(InterruptId id);

using InterruptHandler = std::function<void(InterruptId)>;

class InterruptTable {
public:
    // The process-wide table, created on first use and never destroyed.
    static InterruptTable& Instance();

    InterruptTable() = default;
    InterruptTable(const InterruptTable&) = delete;
    InterruptTable& operator=(const InterruptTable&) = delete;

    // A permanent handler of `id` for `owner` (an address the caller chooses);
    // an owner registering twice for one id is a failed assertion.
    void Register(InterruptId id, InterruptHandler handler, const void* owner);
    // As Register, but an owner that already holds a handler of `id` keeps it and
    // gets false back.
    bool TryRegister(InterruptId id, InterruptHandler handler, const void* owner);
    // Removes the owner's handler of `id`, if any.
    void Unregister(InterruptId id, const void* owner);
    // Queues a handler that runs on one later signal of `id`.
    void RegisterOnce(InterruptId id, InterruptHandler handler);
    // Runs every permanent handler of `id` in registration order, then the oldest queued one-shot
    // handler. Handlers run on this thread with the id's lock held, so they must
    // not register, unregister or signal the same id.
    void Signal(InterruptId id);

private:
    struct Context {
        // In registration order; a handful per id, so a list beats a map.
        std::vector<std::pair<const void*, InterruptHandler>> permanent;
        std::deque<InterruptHandler> once;
        std::mutex lock;
    };

    Context& ContextOf(InterruptId id);

    // One fixed slot per accepted id: finding an id's context needs no lock.
    std::array<Context, kMaxInterruptId + 1> contexts;
};

} // namespace Platform
