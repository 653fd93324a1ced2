// The offline answers of the net, network-control, SSL and HTTP libraries.

#include "runtime/services/net_service.h"

#include <arpa/inet.h>

#include <cstring>

#include "runtime/services/service_state.h"

namespace {

// The guest passes or reads these numbers itself, so host macros, whose values vary by platform,
// cannot replace them.
constexpr int32_t kFamilyInet = 2;
constexpr int32_t kErrnoBadFile = 9;
constexpr int32_t kErrnoInvalid = 22;
constexpr int32_t kErrnoNoFamily = 47;
constexpr int32_t kErrnoNetworkDown = 51;
constexpr int32_t kNatType = 3;

// One cell for every thread, as the game's net library keeps it.
int32_t g_net_errno = 0;

} // namespace

// Hands out the cell itself, so a write by the guest through this pointer also shows up in
// net_errno_value.
int32_t* sceNetErrnoLoc() {
    return &g_net_errno;
}

int32_t net_errno_value() {
    return g_net_errno;
}

int32_t net_next_handle() {
    return static_cast<int32_t>(next_service_handle());
}

uint16_t sceNetHtons(uint16_t value) {
    return htons(value);
}

uint32_t sceNetHtonl(uint32_t value) {
    return htonl(value);
}

// Only family 2 is parsed. The host's inet_pton then returns 1 with four network-order bytes at
// address, or 0 for malformed text, and g_net_errno keeps its old value either way.
int32_t sceNetInetPton(int32_t family, const char* text, void* address) {
    if (family != kFamilyInet) {
        g_net_errno = kErrnoNoFamily;
        return kNetErrorInvalid;
    }
    return inet_pton(AF_INET, text, address);
}

const char* sceNetInetNtop(int32_t family, const void* source, char* text, uint32_t size) {
    if (family != kFamilyInet) {
        g_net_errno = kErrnoNoFamily;
        return nullptr;
    }
    return inet_ntop(AF_INET, source, text, size);
}

int32_t net_socket_refused() {
    g_net_errno = kErrnoNetworkDown;
    return kNetErrorNetworkDown;
}

// The buffer is only tested for null, never written. With one, a count of 0 or less is refused
// first, then a negative socket returns 0 and any other socket is a bad descriptor. Without one, a
// negative socket still returns 0 and any other is invalid.
int32_t sceNetGetSockInfo(int32_t socket, void* info, int32_t count, int32_t /*flags*/) {
    if (info != nullptr) {
        if (count <= 0) {
            g_net_errno = kErrnoInvalid;
            return kNetErrorInvalid;
        }
        if (socket < 0) {
            return 0;
        }
        g_net_errno = kErrnoBadFile;
        return kNetErrorBadFile;
    }
    if (socket < 0) {
        return 0;
    }
    g_net_errno = kErrnoInvalid;
    return kNetErrorInvalid;
}

int32_t sceNetCtlGetState(int32_t* state) {
    if (state == nullptr) {
        return kNetCtlErrorArgument;
    }
    *state = 0;
    return 0;
}

int32_t sceNetCtlGetInfo(int32_t /*code*/, void* /*info*/) {
    return kNetCtlErrorNotConnected;
}

// The callback is never called: the connection state never changes.
int32_t sceNetCtlRegisterCallback(void* /*function*/, void* /*argument*/, int32_t* id) {
    if (id == nullptr) {
        return kNetCtlErrorArgument;
    }
    *id = static_cast<int32_t>(next_service_handle());
    return 0;
}

int32_t sceNetCtlGetNatInfo(uint8_t* record) {
    if (record == nullptr) {
        return kNetCtlErrorArgument;
    }
    // The three words land at bytes 4 to 15, which puts the NAT type at byte 8; bytes 0 to 3 stay
    // as the caller left them. Copying with memcpy spares record from having to be aligned for
    // int32_t.
    const int32_t fields[3] = {0, kNatType, 0};
    std::memcpy(record + 4, fields, sizeof(fields));
    return 0;
}

int32_t http_network_error() {
    return kHttpErrorNetwork;
}
