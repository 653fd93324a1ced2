#include "runtime/hle/kernel_service.h"
#include "runtime/hle/library_registration.h"

// The service thread comes first: the event-queue module may schedule timers while it registers.
void RegisterAllLibraries() {
    kernel_service_start();
    register_library_modules(nullptr);
}
