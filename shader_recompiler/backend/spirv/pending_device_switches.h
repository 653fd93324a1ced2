#pragma once
// The device layer's guest-multisampling switch (DUSKREND_NO_MSAA), decided once
// at device creation before any shader is compiled; the value lives in common/.
namespace Shader::Backend::SPIRV {

// On: multisampled guest images are declared single-sampled.
bool GuestMultisamplingOff();
void SetGuestMultisamplingOff(bool off);

} // namespace Shader::Backend::SPIRV
