#include "core/libraries/gnmdriver/pending_presenter.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Libraries::GnmDriver {

std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool&) {
    static std::atomic_flag reported;
    if (!reported.test_and_set()) {
        LOG_ERROR("Lib.GnmDriver", "Presenter is not built yet: the command processor runs "
                                   "without a rasterizer (reported once)");
    }
    return nullptr;
}

} // namespace Libraries::GnmDriver
