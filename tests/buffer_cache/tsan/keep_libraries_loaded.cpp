// The sanitizer stops when a library that its suppressions name is unloaded, as the Vulkan
// loader does with the driver and the layer when an instance goes: load them for good first.
#include <dlfcn.h>

namespace {

[[maybe_unused]] const bool kept = [] {
    for (const char* name : {"libvulkan.so.1", "libvulkan_lvp.so",
                             "libVkLayer_khronos_validation.so"}) {
        dlopen(name, RTLD_NOW | RTLD_NODELETE);
    }
    return true;
}();

} // namespace
