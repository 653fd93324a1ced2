#pragma once

// The kernel-service thread "duskrend:kernel_service": it runs the timer waits that the kernel
// event queues schedule on the shared timer context.

#include <cstdint>

namespace boost::asio {
class io_context;
}

// Starts the thread once; later calls do nothing. At process exit it is stopped and joined.
void kernel_service_start();

// Asks the thread to stop and joins it (from any thread but the service thread itself, which
// only asks). Timer waits not yet fired are abandoned; the timer context stays alive afterwards.
void kernel_service_stop();

// Adds one pending wake and notifies the thread. Call after scheduling work on the context.
void duskrend_gpu_kernel_service_wake();

// The thread's body; returns when a stop is requested.
void duskrend_gpu_kernel_service_loop();

// The context the event queues schedule their timer waits on; handlers run on the service thread.
boost::asio::io_context& kernel_service_timer_context();

// The calling guest thread's errno cell; the event-queue module's POSIX calls set errno here.
int32_t* duskrend_gpu_errno();
