#pragma once
// Libraries loaded at the first call of one of their functions. A program links forwarders with
// the functions' own names (DUSKREND_FORWARD) instead of the library: processes that never call it
// (most test programs among them) do not load it and the libraries it brings at every start.

namespace Platform {

// The function `name` of the first of `libraries` (shared-object names separated by ':') that
// has it: the library's own, never this program's forwarder. The libraries are opened at the first
// call for that list and stay loaded. A missing library or function ends the process with one
// line that names it.
void* SharedLibraryFunction(const char* libraries, const char* name);

} // namespace Platform

// The forwarder of the library function `name`, declared by the library's header. Our programs
// export no symbols of their own, so the libraries keep calling each other's functions directly.
#define DUSKREND_FORWARD(libraries, ret, name, params, args)                                       \
    extern "C" ret name params {                                                                   \
        static auto* const function = reinterpret_cast<decltype(&name)>(                           \
            Platform::SharedLibraryFunction(libraries, #name));                                    \
        return function args;                                                                      \
    }
