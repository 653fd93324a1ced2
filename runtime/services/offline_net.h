/*
 * Pairs a lookup by import name with functions that need no network: they answer from their
 * arguments, a counter or a fixed code. The socket functions report failure twice, as -1 and
 * through errno.
 */
#pragma once

// Sockets, libSceNet, libSceHttp and libSceCompanionHttpd answered without network traffic.

#include <cstdint>

constexpr int32_t kHttpErrorOutOfMemory = static_cast<int32_t>(0x804311FE);
constexpr int32_t kHttpErrorUnknownScheme = static_cast<int32_t>(0x80431061);
constexpr int32_t kCompanionErrorNoEvent = static_cast<int32_t>(0x80E40008);
constexpr int32_t kResolverErrorNotFound = static_cast<int32_t>(0x804101E1);

// The address comes back untyped, so the caller must use it with the matching signature.
void* lookup_net_natives(const char* import_name);

// The plain success answer of every services table.
int32_t offline_zero();
int32_t companion_no_event();
int32_t resolver_not_found();
int32_t offline_socket();
int32_t offline_socket_call();
int32_t sceHttpCreateEpoll(int32_t context, int64_t* handle);
// Blocks the calling thread for at most 16 ms, whatever the timeout.
int32_t sceHttpWaitRequest(int64_t handle, void* events, int32_t count, int64_t timeout);
int32_t sceHttpCreateConnection(int32_t template_id, const char* host, const char* scheme,
                                uint16_t port, int32_t keep_alive);
int32_t sceHttpCreateRequest2(int32_t connection, const char* method, const char* path,
                              uint64_t length);
int32_t http_url_identifier();
int32_t sceHttpGetAllResponseHeaders(int32_t request, char** header, uint64_t* size);

