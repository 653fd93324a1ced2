// Resolution of import names to the fixed and data natives.

#include <string>

#include <gtest/gtest.h>

#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/crt/exit_handlers.h"
#include "runtime/crt/memory_natives.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/crt/static_guards.h"

namespace {

// F is deduced as a function type or an object type, so natives with different signatures can
// share one column of void pointers. Converting a function pointer this way relies on platforms
// where both kinds of pointer have the same representation, as on POSIX systems.
template <typename F>
void* Addr(F* f) {
    return reinterpret_cast<void*>(f);
}

// Sets the capabilities itself since it has no fixture to do so; with none set the resolver would
// return null and the rows with a native would fail.
TEST(NativeImports, FixedAndDataNativesByFullImportName) {
    set_runtime_capabilities(1);
    struct Case {
        const char* symbol;
        const char* library;
        bool is_data;
        void* expected;
    };
    // Rows with a null expectation are as important as the others: they show that a known symbol
    // is refused under another library or for the other kind of import. The const casts are there
    // because a pointer to const does not convert to void*.
    const Case cases[] = {
        {"_init_env", "libc", false, Addr(native_init_env)},
        {"atexit", "libc", false, Addr(native_atexit)},
        {"__cxa_atexit", "libc", false, Addr(native_cxa_atexit)},
        {"exit", "libc", false, Addr(native_exit)},
        {"__cxa_guard_acquire", "libc", false, Addr(native_cxa_guard_acquire)},
        {"__cxa_guard_release", "libc", false, Addr(native_cxa_guard_release)},
        {"__stack_chk_fail", "libkernel", false, Addr(native_stack_chk_fail)},
        {"__stack_chk_fail", "libScePosix", false, Addr(native_stack_chk_fail)},
        {"memset", "libc", false, Addr(native_memset)},
        {"memcpy", "libc", false, Addr(native_memcpy)},
        {"memmove", "libc", false, Addr(native_memmove)},
        {"memcmp", "libc", false, Addr(native_memcmp)},
        {"strlen", "libc", false, Addr(native_strlen)},
        {"sceKernelGetProcParam", "libkernel", false, Addr(native_get_proc_param)},
        {"_sceKernelRtldSetApplicationHeapAPI", "libkernel", false, Addr(native_rtld_set_application_heap_api)},
        // The library is part of the name: the same symbol elsewhere is not the native.
        {"exit", "libkernel", false, nullptr},
        {"memcpy", "libScePosixExtra", false, nullptr},
        // Data imports match only the data natives, and function imports never match them.
        {"memcpy", "libc", true, nullptr},
        {"__stack_chk_guard", "libkernel", true, guest_stack_canary_address()},
        {"__stack_chk_guard", "libScePosix", true, guest_stack_canary_address()},
        {"__stack_chk_guard", "libkernel", false, nullptr},
        {"Need_sceLibcInternal", "libSceLibcInternal", true, const_cast<uint64_t*>(guest_need_libc_internal_address())},
        {"__progname", "libkernel", true, const_cast<const char**>(guest_progname_address())},
    };
    for (const Case& c : cases) {
        // The suffix separates rows that differ only in the kind of import, such as the two for
        // __stack_chk_guard in libkernel.
        SCOPED_TRACE(std::string(c.symbol) + "#" + c.library + (c.is_data ? " (data)" : ""));
        // The temporary string lives until the end of the full expression, so the character
        // pointer stays valid during the call.
        EXPECT_EQ(resolve_native_import(nid_import_name(c.symbol, c.library).c_str(), c.is_data), c.expected);
    }
    // The table compares addresses only, so the contents of two data natives are checked here. The
    // program name is reached through a pointer variable, hence the dereference.
    EXPECT_EQ(*guest_need_libc_internal_address(), 1u);
    EXPECT_STREQ(*guest_progname_address(), "eboot.bin");
}

} // namespace
