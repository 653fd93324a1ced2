// Seams for the start-up steps whose modules come later; see pending_steps.h. When a module
// lands, it defines the function in its own file and deletes it here.

#include "runtime/startup/pending_steps.h"

#include <cstdio>
#include <cstdlib>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/loader/boot_image.h"
#include "runtime/startup/runtime_error.h"
#include "runtime/startup/runtime_options.h"

namespace {

int not_built(const char* what) {
    std::fprintf(stderr, "ERROR: %s is not built yet\n", what);
    return 1;
}

} // namespace

// Mode seams: each answers 1 with its message until its module exists.
int run_gamepad_report() {
    return not_built("--gamepad");
}
