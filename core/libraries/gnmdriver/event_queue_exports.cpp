// The GPU events of the game's kernel event queues: an added event gets an interrupt handler that
// triggers it when the command processor raises its id.
#include <cstdint>
#include <memory>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/interrupt_table.h"

namespace Libraries::GnmDriver {
namespace {

using Kernel::KernelEventQueue;

constexpr int32_t kErrorBadHandle = static_cast<int32_t>(0x80020009);
constexpr int32_t kErrorInvalidArgument = static_cast<int32_t>(0x80020016);
constexpr int16_t kGpuFilter = -14;

// Of the ids the table accepts, only the compute releases and end of pipe trigger a queue.
bool Triggers(uint64_t id) {
    return id < 7 || id == static_cast<uint64_t>(Platform::InterruptId::GfxEop);
}

// The key of this module's close callback on a queue.
constexpr char kCloseKey = 0;

// A queue the game deletes without deleting its GPU events takes its handlers with it: none of
// them runs for it again, and none keeps it alive.
void UnregisterAllOf(const KernelEventQueue* owner) {
    for (uint32_t id = 0; id <= Platform::kMaxInterruptId; ++id) {
        Platform::InterruptTable::Instance().Unregister(static_cast<Platform::InterruptId>(id),
                                                        owner);
    }
}

} // namespace

int32_t sceGnmAddEqEvent(int64_t handle, uint64_t id, void* udata) {
    LOG_TRACE("Lib.GnmDriver", "called");
    const std::shared_ptr<KernelEventQueue> queue =
        Kernel::FindEventQueue(static_cast<int32_t>(handle));
    if (!queue) {
        return kErrorBadHandle;
    }
    if (id > Platform::kMaxInterruptId) {
        LOG_ERROR("Lib.GnmDriver", "event id {} is no GPU interrupt; nothing added", id);
        return kErrorInvalidArgument;
    }
    Kernel::KernelEvent event;
    event.record.ident = id;
    event.record.filter = kGpuFilter;
    event.record.flags = Kernel::EV_ADD;
    event.record.data = static_cast<int64_t>(id);
    event.record.udata = reinterpret_cast<uint64_t>(udata);
    queue->AddEvent(std::move(event));

    const auto irq = static_cast<Platform::InterruptId>(id);
    const KernelEventQueue* owner = queue.get();
    // A repeat of the pair keeps the first handler; the queue has just taken the new udata.
    Platform::InterruptTable::Instance().TryRegister(
        irq,
        [id, weak = std::weak_ptr<KernelEventQueue>(queue)](Platform::InterruptId signalled) {
            ASSERT_MSG(static_cast<uint64_t>(signalled) == id, "An unexpected IRQ occured");
            const std::shared_ptr<KernelEventQueue> target = weak.lock();
            if (Triggers(id) && target && !target->IsClosed()) {
                target->TriggerEvent(id, kGpuFilter, id);
            }
        },
        owner);
    // Closed meanwhile: its callbacks have run without this one.
    if (!queue->OnClose(&kCloseKey, [owner] { UnregisterAllOf(owner); })) {
        UnregisterAllOf(owner);
    }
    return 0;
}

int32_t sceGnmDeleteEqEvent(int64_t handle, uint64_t id) {
    LOG_TRACE("Lib.GnmDriver", "called");
    const std::shared_ptr<KernelEventQueue> queue =
        Kernel::FindEventQueue(static_cast<int32_t>(handle));
    if (!queue) {
        return kErrorBadHandle;
    }
    queue->RemoveEvent(id, kGpuFilter);
    // Ids above the table's were never registered.
    if (id <= Platform::kMaxInterruptId) {
        Platform::InterruptTable::Instance().Unregister(static_cast<Platform::InterruptId>(id),
                                                        queue.get());
    }
    return 0;
}

uint64_t sceGnmGetEqEventType(const Kernel::GuestEventRecord* event) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (event == nullptr) {
        LOG_ERROR("Lib.GnmDriver", "null event record");
        return 0;
    }
    return Kernel::GetEventData(event);
}

uint64_t sceGnmGetEqTimeStamp(uint64_t) {
    LOG_ERROR("Lib.GnmDriver", "(STUBBED) called");
    return 0;
}

} // namespace Libraries::GnmDriver
