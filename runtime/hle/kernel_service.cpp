#include "runtime/hle/kernel_service.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/thread.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace {

struct KernelService {
    std::mutex mutex;
    std::condition_variable_any wake;
    uint32_t pending_wakes = 0;
    std::stop_source stop;
    std::thread thread;
    boost::asio::io_context timers;
};

// Leaked on purpose: guest threads may still schedule timers while the process exits.
KernelService& service() {
    static KernelService* instance = new KernelService;
    return *instance;
}

void stop_at_exit() {
    kernel_service_stop();
}

} // namespace

void duskrend_gpu_kernel_service_loop() {
    KernelService& ks = service();
    const std::stop_token stop = ks.stop.get_token();
    NameCurrentThread("duskrend:kernel_service");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(ks.mutex);
            ks.wake.wait(lock, stop, [&ks] { return ks.pending_wakes != 0; });
            // Taking the count before the run means a wake arriving during the run, or just
            // after the context ran dry, leads to one more run: no scheduled wait is missed.
            ks.pending_wakes = 0;
        }
        if (stop.stop_requested()) {
            return;
        }
        ks.timers.run();
        ks.timers.restart();
    }
}

void kernel_service_start() {
    KernelService& ks = service();
    if (ks.thread.joinable()) {
        return;
    }
    ks.thread = std::thread(duskrend_gpu_kernel_service_loop);
    std::atexit(stop_at_exit);
}

void kernel_service_stop() {
    KernelService& ks = service();
    ks.stop.request_stop();
    // A timer wait still pending keeps run() busy until it fires; without this the join at
    // process exit would last as long as the longest guest timeout.
    ks.timers.stop();
    if (ks.thread.joinable() && ks.thread.get_id() != std::this_thread::get_id()) {
        ks.thread.join();
    }
}

void duskrend_gpu_kernel_service_wake() {
    KernelService& ks = service();
    {
        std::lock_guard lock(ks.mutex);
        ++ks.pending_wakes;
    }
    ks.wake.notify_all();
}

boost::asio::io_context& kernel_service_timer_context() {
    return service().timers;
}

int32_t* duskrend_gpu_errno() {
    return errno_location();
}
