/*
 * Both functions forward straight to Common, so this side keeps no copy that could go stale.
 */
#include "shader_recompiler/backend/spirv/pending_device_switches.h"

#include "common/gpu_switches.h"

namespace Shader::Backend::SPIRV {

bool GuestMultisamplingOff() {
    return Common::GuestMsaaOff();
}

void SetGuestMultisamplingOff(bool off) {
    Common::SetGuestMsaaOff(off);
}

} // namespace Shader::Backend::SPIRV
