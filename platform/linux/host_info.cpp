/*
 * Reports the host's memory page size, asked of sysconf on the first call and kept.
 */
#include "platform/host_info.h"

#include <unistd.h>

namespace Platform {

size_t HostPageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

} // namespace Platform
