// The game's own libc.prx as far as the throw test needs it: a __cxa_throw that reports where
// it was called from and ends the process.
#include "guest_io.h"

__attribute__((visibility("default"))) int module_start(u64 argument_size, const void* argument, void* start_param) {
    return 0;
}

__attribute__((visibility("default"), noinline)) void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    WRITE_HEX("return into thrower ", __builtin_return_address(0));
    exit_group(0);
}
