#pragma once
// libSceSsl answered offline: no TLS session is ever made, every export binds and reports
// success. sceSslInit hands out context numbers; sceSslGetCaCerts empties the caller's list.
#include <cstddef>
#include <cstdint>

#include "runtime/hle/hle_symbol.h"

namespace Libraries::Ssl {

// Registers every export under library and module "libSceSsl", in table order.
void RegisterLib(HleSymbolResolver* resolver);

// The exports in registration order.
struct Export {
    const char* name;
    void* function;
};
size_t ExportCount();
const Export& ExportAt(size_t index);

// The caller's certificate list: three 64-bit words, emptied by sceSslGetCaCerts.
struct CaCerts {
    uint64_t words[3];
};

int32_t sceSslInit(uint64_t pool_size);
int32_t sceSslGetCaCerts(int32_t context, CaCerts* certs);
int32_t sceSslTerm(int32_t context);

} // namespace Libraries::Ssl
