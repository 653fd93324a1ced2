#include "common/nid.h"

#include <gtest/gtest.h>

namespace {

struct NidCase {
    const char* name;
    const char* nid;
};

// Known NIDs of real library symbols; together they exercise '+', '-'-free and mixed-case output.
constexpr NidCase kKnownNids[] = {
    {"__stack_chk_guard", "f7uOxY9mM1U"},
    {"sceKernelAllocateDirectMemory", "rTXw65xmLIA"},
    {"scePthreadCreate", "6UgtwV+0zb4"},
    {"sceGnmSubmitCommandBuffers", "zwY0YV91TTI"},
    {"exit", "uMei1W9uyNo"},
};

TEST(Nid, MatchesKnownSymbols) {
    for (const NidCase& c : kKnownNids) {
        EXPECT_EQ(nid_from_symbol_name(c.name), c.nid) << c.name;
    }
}

}  // namespace
