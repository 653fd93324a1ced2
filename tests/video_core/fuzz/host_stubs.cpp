// The two host services the command processor's thread uses, for the fuzz build that compiles
// the interpreter's sources without the common and platform libraries.
#include <unistd.h>
#include <sys/syscall.h>

#include <cstdint>
#include <string_view>

#include "common/thread.h"
#include "platform/guest_tls.h"

void NameCurrentThread(std::string_view) {}

namespace Platform {
uint64_t CurrentThreadSystemId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}
} // namespace Platform
