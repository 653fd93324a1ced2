#include "runtime/startup/content_profile.h"

#include <cstdio>
#include <cstring>

#include "runtime/services/app_content.h"
#include "runtime/startup/runtime_error.h"

namespace {
constexpr size_t kProfileSize = 28;
constexpr size_t kMagicSize = 8;
} // namespace

void load_content_profile(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        runtime_error_exit("cannot open content profile");
    }
    // One byte more than the profile tells an exact size from a longer file.
    unsigned char bytes[kProfileSize + 1];
    const size_t got = std::fread(bytes, 1, sizeof(bytes), file);
    std::fclose(file);
    if (got != kProfileSize || std::memcmp(bytes, "RGCONT01", kMagicSize) != 0) {
        runtime_error_exit("invalid content profile");
    }
    set_content_profile(bytes + kMagicSize);
}
