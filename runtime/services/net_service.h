#pragma once

// libSceNet, libSceNetCtl, libSceSsl and libSceHttp for a console that is never online:
// sockets cannot be made, the network is down, and HTTP requests fail.

#include <cstdint>

constexpr int32_t kNetErrorInvalid = static_cast<int32_t>(0x80410116);
constexpr int32_t kNetErrorBadFile = static_cast<int32_t>(0x80410109);
constexpr int32_t kNetErrorNetworkDown = static_cast<int32_t>(0x80410133);
constexpr int32_t kNetCtlErrorArgument = static_cast<int32_t>(0x80412107);
constexpr int32_t kNetCtlErrorNotConnected = static_cast<int32_t>(0x80412108);
constexpr int32_t kHttpErrorNetwork = static_cast<int32_t>(0x80431063);

int32_t* sceNetErrnoLoc();
int32_t net_next_handle();
uint16_t sceNetHtons(uint16_t value);
uint32_t sceNetHtonl(uint32_t value);
int32_t sceNetInetPton(int32_t family, const char* text, void* address);
const char* sceNetInetNtop(int32_t family, const void* source, char* text, uint32_t size);
int32_t net_socket_refused();
int32_t sceNetGetSockInfo(int32_t socket, void* info, int32_t count, int32_t flags);

int32_t sceNetCtlGetState(int32_t* state);
int32_t sceNetCtlGetInfo(int32_t code, void* info);
int32_t sceNetCtlRegisterCallback(void* function, void* argument, int32_t* id);
int32_t sceNetCtlGetNatInfo(uint8_t* record);

int32_t http_network_error();

// net_errno as the guest sees it (tests).
int32_t net_errno_value();
