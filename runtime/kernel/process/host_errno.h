#pragma once
// Host error numbers to the console's (FreeBSD) errno numbers, and Windows error codes to host
// error numbers, for every module that passes a host failure on to the game.
#include <cstdint>

// The console errno for a host errno; anything without a console counterpart gives EIO (5).
int32_t map_host_errno(int host_errno);

// The host errno for a Windows error code; unknown codes give EIO.
int win32_error_to_errno(uint32_t windows_error);
