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

TEST(Nid, UnnamedExportsCarryTheirNid) {
    EXPECT_EQ(nid_for_export_name("Func_22E76E60BC0587D7"), "IuduYLwFh9c");
    EXPECT_EQ(nid_for_export_name("Func_28F8791A771D39C7"), "KPh5GncdOcc");
    EXPECT_EQ(nid_for_export_name("exit"), "uMei1W9uyNo");
    // Anything else that starts like one is an ordinary name.
    for (const char* name : {"Func_22e76e60bc0587d7", "Func_22E76E60BC0587D", "Func_22E76E60BC0587D7X",
                             "Func_22E76E60BC0587G7"}) {
        EXPECT_EQ(nid_for_export_name(name), nid_from_symbol_name(name)) << name;
    }
}

}  // namespace
