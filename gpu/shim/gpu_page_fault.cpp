// Access faults from the runtime's registry to the page manager, and the page manager's way to
// protect guest pages; the same in every bridge.
#include "gpu/shim/gpu_bridge.h"
#include "video_core/page_manager.h"

bool duskrend_gpu_page_fault(const Platform::ExceptionRecord* record, Platform::ThreadContext*,
                             uint64_t fault_address) {
    const bool is_write = record->parameter_count >= 1 &&
                          record->parameters[0] == Platform::kAccessWrite;
    return VideoCore::PageManager::OnProcessFault(fault_address, is_write, record->address);
}

void duskrend_gpu_set_guest_protection(void (*protect)(uint64_t, uint64_t, uint32_t)) {
    VideoCore::SetGuestProtection(protect);
}
