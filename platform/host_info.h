#pragma once
#include <cstddef>

namespace Platform {

// The host's page size as the operating system reports it.
size_t HostPageSize();

} // namespace Platform
