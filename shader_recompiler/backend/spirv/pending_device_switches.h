#pragma once
// Seam for the device layer's process-wide guest-multisampling switch (DUSKREND_NO_MSAA), which
// the Vulkan device layer sets once before any shader is compiled. Until that layer lands here
// the switch is held by this seam, off unless set.
namespace Shader::Backend::SPIRV {

// On: multisampled guest images are declared single-sampled.
bool GuestMultisamplingOff();
void SetGuestMultisamplingOff(bool off);

} // namespace Shader::Backend::SPIRV
