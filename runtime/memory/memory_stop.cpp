/*
 * Reports a failure on stderr and ends the process with code 21, flushing by hand because _exit
 * leaves stdio buffers unwritten.
 */
#include <cstdio>
#include <unistd.h>

#include "runtime/memory/guest_address_space.h"

void stop_host_failure(const char* what, uint64_t address, uint64_t size, uint64_t error) {
    std::fflush(stdout);
    std::fprintf(stderr, "STOP: %s failed at %p (+0x%llx), error %lu\n", what,
                 reinterpret_cast<void*>(address), static_cast<unsigned long long>(size),
                 static_cast<unsigned long>(error));
    std::fflush(stderr);
    _exit(21);
}
