/*
 * Forwards page protection requests to a function registered at run time, which has to be set
 * before the first Protect call.
 */
#include <atomic>

#include "common/assert.h"
#include "video_core/page_manager.h"

namespace VideoCore {

namespace {
std::atomic<GuestProtectFunction> guest_protect{nullptr};
} // namespace

void SetGuestProtection(GuestProtectFunction protect) {
    // Release here pairs with the acquire in Protect, so a thread that sees the pointer also sees
    // what was written before it was registered.
    guest_protect.store(protect, std::memory_order_release);
}

void SignalImpl::Protect(uint64_t address, uint64_t size, int permission) {
    ASSERT_MSG(permission != 2,
               "Attempted to protect region as write-only which is not a valid permission");
    const GuestProtectFunction protect = guest_protect.load(std::memory_order_acquire);
    ASSERT_MSG(protect != nullptr,
               "Guest page protection is not connected: the runtime hands it over before the "
               "GPU side starts");
    protect(address, size, static_cast<uint32_t>(permission));
}

PageManager::PageManager(PageManagerRasterizer* rasterizer_)
    : PageManager(rasterizer_, std::make_unique<SignalImpl>()) {}

} // namespace VideoCore
