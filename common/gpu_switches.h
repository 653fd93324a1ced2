#pragma once
// Process-wide switches the device layer decides once at device creation and
// the shader recompiler reads; held here so the recompiler needs no Vulkan.
namespace Common {

// Guest multisampling off (DUSKREND_NO_MSAA or the driver): multisampled guest
// images become single-sampled.
bool GuestMsaaOff();
void SetGuestMsaaOff(bool off);

// DUSKREND_DIRECT_MEMORY_ACCESS (default off), read once per process: constant reads the
// passes could not place in the flat buffer go to guest memory through device addresses.
bool DirectMemoryAccess();

} // namespace Common
