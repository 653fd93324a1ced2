/*
 * Turns host lock errors into the kernel codes returned to the game, and ends the process for
 * failures that have none. The platform layer first sorts the raw number into a class, and the
 * switch gives each class but one its code. Callers choose what to do when the translation reports
 * false.
 */
#include "runtime/kernel/sync/host_sync_error.h"

#include <cstdio>

#include "platform/host_sync.h"
#include "runtime/crt/process_natives.h"
#include "runtime/kernel/threads/kernel_error.h"

bool kernel_code_of_host_sync_error(int host_error, int32_t* code) {
    switch (Platform::ClassifyHostSyncError(host_error)) {
    case Platform::HostSyncError::None:
        *code = 0;
        return true;
    case Platform::HostSyncError::Permission:
        *code = kKernelEPERM;
        return true;
    case Platform::HostSyncError::TryAgain:
        *code = kKernelEAGAIN;
        return true;
    case Platform::HostSyncError::NoMemory:
        *code = kKernelENOMEM;
        return true;
    case Platform::HostSyncError::Busy:
        *code = kKernelEBUSY;
        return true;
    case Platform::HostSyncError::Invalid:
        *code = kKernelEINVAL;
        return true;
    case Platform::HostSyncError::Deadlock:
        *code = kKernelEDEADLK;
        return true;
    case Platform::HostSyncError::TimedOut:
        *code = kKernelETIMEDOUT;
        return true;
    // No kernel code stands for this class, so the result is false and the output is not written.
    case Platform::HostSyncError::Other:
        break;
    }
    return false;
}

void stop_on_host_sync_error(const char* object, int host_error) {
    std::fprintf(stderr, "STOP: %s host error %d\n", object, host_error);
    exit_process_at_once(21);
}
