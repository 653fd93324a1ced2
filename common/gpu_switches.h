#pragma once
// Process-wide switches the device layer decides once at device creation and
// the shader recompiler reads; held here so the recompiler needs no Vulkan.
namespace Common {

// Guest multisampling off (DUSKREND_NO_MSAA or the driver): multisampled guest
// images become single-sampled.
bool GuestMsaaOff();
void SetGuestMsaaOff(bool off);

} // namespace Common
