// Thread attribute objects: defaults, validation, the value checks of each setter, and what
// scePthreadAttrGet reports of a running thread.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/kernel/threads/thread_exports.h"
#include "tests/kernel_threads/thread_test_support.h"

namespace {

using namespace libkernel;

// These tests treat an attribute object the way a guest does, through a variable that holds a
// pointer to it, which init fills and destroy sets back to null. Setter cases each run on a fresh
// object and then again on a null variable and a null address. The running-thread case parks a
// guest thread between two events, so that its stack and flags are read while it is alive. The sce
// calls return kernel error codes, while their POSIX twins return the bare errno number, so both
// forms are expected throughout.
TEST(ThreadAttrTest, InitFillsDefaultsAndDestroyClearsVariable) {
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    ASSERT_NE(attr, nullptr);
    // The object must lie below 2^40 in the address space.
    EXPECT_LT(reinterpret_cast<uint64_t>(attr), 1ull << 40);
    EXPECT_EQ(attr->magic, kGuestThreadAttrMagic);
    EXPECT_EQ(attr->detach_state, 0u);
    EXPECT_EQ(attr->sched_policy, 1u);
    EXPECT_EQ(attr->priority, 700);
    EXPECT_EQ(attr->inherit_sched, 4u);
    EXPECT_EQ(attr->stack_size, 0x100000u);
    EXPECT_EQ(attr->guard_size, 4096u);
    EXPECT_EQ(attr->affinity_mask, 0x7fu);
    EXPECT_EQ(attr->stack_addr, 0u);
    // Destroy clears only the variable it is given, so this second variable keeps the old address
    // for the stale-pointer checks.
    GuestThreadAttr* copy = attr;
    ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    // The destroyed object is no longer live, even when a stale pointer to it is offered.
    EXPECT_EQ(scePthreadAttrDestroy(&copy), kKernelEINVAL);
    EXPECT_EQ(scePthreadAttrSetaffinity(&copy, 1), kKernelEINVAL);
    EXPECT_EQ(scePthreadAttrInit(nullptr), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_attr_init(nullptr), 22);
    EXPECT_EQ(scePthreadAttrDestroy(nullptr), kKernelEINVAL);
    // Here attr already holds null, so this is a valid variable without an object, unlike the null
    // address passed just above.
    EXPECT_EQ(libkernel::pthread_attr_destroy(&attr), 22);
}

// One call on a fresh object, with the code it must return and a check of its effect. Refused
// cases leave stored null, which is fine because it is called only when expected is 0.
struct SetterCase {
    const char* name;
    std::function<int32_t(GuestThreadAttr**)> call;
    int32_t expected;
    std::function<bool(const GuestThreadAttr&)> stored; // checked on success only
};

class ThreadAttrSetterTest : public testing::TestWithParam<SetterCase> {};

TEST_P(ThreadAttrSetterTest, ChecksValueThenStores) {
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    // A copy of the whole object, so that a refused value can be shown to have changed no field,
    // not just the one being set.
    const GuestThreadAttr before = *attr;
    EXPECT_EQ(GetParam().call(&attr), GetParam().expected);
    if (GetParam().expected == 0) {
        EXPECT_TRUE(GetParam().stored(*attr));
    } else {
        EXPECT_EQ(std::memcmp(&before, attr, sizeof(before)), 0);
    }
    ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
    // Every setter and getter refuses a variable that holds null.
    GuestThreadAttr* null_object = nullptr;
    // The mask keeps the low 16 bits, where the kernel codes carry the errno number. One check for
    // 22 then serves the sce and the POSIX cases alike.
    EXPECT_EQ(GetParam().call(&null_object) & 0xFFFF, 22);
    EXPECT_EQ(GetParam().call(nullptr) & 0xFFFF, 22);
}

// Input and outputs of the pointer-taking cases. They are globals because the lambdas capture
// nothing and a getter's result has to be readable by the separate stored check.
int32_t g_param_value = 256;
int32_t g_param_out = 0;
uint64_t g_mask_out = 0;

// Limits are tested from both sides: a stack of 0x4000 (16 KiB) is accepted and 0x3FFF refused,
// policy 3 is accepted while 0 and 4 are refused. The two getter cases expect the defaults 700 and
// 0x7f, which works because each case gets its own new object.
INSTANTIATE_TEST_SUITE_P(
    Setters, ThreadAttrSetterTest,
    testing::Values(
        SetterCase{"stacksize_16k", [](auto a) { return scePthreadAttrSetstacksize(a, 0x4000); }, 0,
                   [](const auto& v) { return v.stack_size == 0x4000; }},
        SetterCase{"stacksize_small", [](auto a) { return scePthreadAttrSetstacksize(a, 0x3FFF); },
                   kKernelEINVAL, nullptr},
        SetterCase{"posix_stacksize_100", [](auto a) { return libkernel::pthread_attr_setstacksize(a, 100); },
                   22, nullptr},
        SetterCase{"detach_1", [](auto a) { return scePthreadAttrSetdetachstate(a, 1); }, 0,
                   [](const auto& v) { return v.detach_state == 1; }},
        SetterCase{"detach_2", [](auto a) { return scePthreadAttrSetdetachstate(a, 2); },
                   kKernelEINVAL, nullptr},
        SetterCase{"posix_detach_2", [](auto a) { return libkernel::pthread_attr_setdetachstate(a, 2); },
                   22, nullptr},
        SetterCase{"policy_3", [](auto a) { return scePthreadAttrSetschedpolicy(a, 3); }, 0,
                   [](const auto& v) { return v.sched_policy == 3; }},
        SetterCase{"policy_0", [](auto a) { return scePthreadAttrSetschedpolicy(a, 0); },
                   kKernelEINVAL, nullptr},
        SetterCase{"policy_4", [](auto a) { return scePthreadAttrSetschedpolicy(a, 4); },
                   kKernelEINVAL, nullptr},
        SetterCase{"schedparam", [](auto a) { return scePthreadAttrSetschedparam(a, &g_param_value); },
                   0, [](const auto& v) { return v.priority == 256; }},
        SetterCase{"schedparam_null", [](auto a) { return scePthreadAttrSetschedparam(a, nullptr); },
                   kKernelEINVAL, nullptr},
        SetterCase{"get_schedparam",
                   [](auto a) { return scePthreadAttrGetschedparam(a, &g_param_out); }, 0,
                   [](const auto&) { return g_param_out == 700; }},
        SetterCase{"affinity", [](auto a) { return scePthreadAttrSetaffinity(a, 0xF0F0); }, 0,
                   [](const auto& v) { return v.affinity_mask == 0xF0F0; }},
        SetterCase{"get_affinity", [](auto a) { return scePthreadAttrGetaffinity(a, &g_mask_out); },
                   0, [](const auto&) { return g_mask_out == 0x7f; }},
        SetterCase{"inherit_0", [](auto a) { return scePthreadAttrSetinheritsched(a, 0); }, 0,
                   [](const auto& v) { return v.inherit_sched == 0; }},
        SetterCase{"inherit_1", [](auto a) { return scePthreadAttrSetinheritsched(a, 1); },
                   kKernelEINVAL, nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

// Handshake with the parked thread: it sets started once it runs, then stays in its entry function
// until release is set.
struct RunningView {
    TestEvent started;
    TestEvent release;
};

// The argument is the address of a view on the test's stack, so the test must join this thread
// before that view goes out of scope.
uint64_t park(uint64_t argument) {
    auto* view = reinterpret_cast<RunningView*>(argument);
    view->started.Set();
    view->release.WaitFor();
    return 0;
}

TEST(ThreadAttrTest, GetReportsRunningThreadStackAndFlags) {
    // stack_size is used only when with_attr is set. The lower limits work out to 0x140000 bytes
    // for the default thread and 0x50000 for the small one.
    struct Case {
        const char* name;
        bool with_attr;
        uint64_t stack_size;
        uint64_t min_host_stack;
    };
    // A small guest stack still gets 64 KiB plus the 256 KiB reserve on the host. The host may
    // hand out a larger cached stack, so only the lower bound is exact.
    const Case cases[] = {{"defaults", false, 0, 0x100000 + 0x40000},
                          {"small_stack", true, 0x4000, 0x10000 + 0x40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestThreadAttr* create_attr = nullptr;
        if (c.with_attr) {
            ASSERT_EQ(scePthreadAttrInit(&create_attr), 0);
            ASSERT_EQ(scePthreadAttrSetstacksize(&create_attr, c.stack_size), 0);
        }
        RunningView view;
        GuestThread* thread = nullptr;
        ASSERT_EQ(scePthreadCreate(&thread, c.with_attr ? &create_attr : nullptr, as_entry(park),
                                   reinterpret_cast<uint64_t>(&view), c.name),
                  0);
        // From here on the thread is known to be running, so the attributes read below describe a
        // live thread.
        ASSERT_TRUE(view.started.WaitFor());
        // The creation attributes are destroyed while the thread still runs; what is reported
        // afterwards must not depend on them.
        if (create_attr != nullptr) {
            ASSERT_EQ(scePthreadAttrDestroy(&create_attr), 0);
        }
        GuestThreadAttr* attr = nullptr;
        ASSERT_EQ(scePthreadAttrInit(&attr), 0);
        ASSERT_EQ(scePthreadAttrGet(thread, &attr), 0);
        EXPECT_EQ(attr->magic, kGuestThreadAttrMagic);
        EXPECT_EQ(attr->stack_addr, thread->stack_low);
        EXPECT_NE(attr->stack_addr, 0u);
        EXPECT_GE(attr->stack_size, c.min_host_stack);
        EXPECT_EQ(attr->detach_state, 0u);
        // A thread created without attributes reports 0 for inheritance and guard size, not the 4
        // and 4096 that init puts into a new object. The object passed in was just initialised, so
        // these zeros also show that its own defaults were overwritten.
        EXPECT_EQ(attr->inherit_sched, c.with_attr ? 4u : 0u);
        EXPECT_EQ(attr->guard_size, c.with_attr ? 4096u : 0u);
        // The object stays live and linked after the copy.
        EXPECT_EQ(scePthreadAttrSetaffinity(&attr, 1), 0);
        view.release.Set();
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);

        // A zeroed record that was never created as a thread is an unknown handle and gives ESRCH,
        // while a null handle or null output is an argument error.
        GuestThread bogus{};
        EXPECT_EQ(scePthreadAttrGet(&bogus, &attr), kKernelESRCH);
        EXPECT_EQ(scePthreadAttrGet(nullptr, &attr), kKernelEINVAL);
        EXPECT_EQ(scePthreadAttrGet(thread, nullptr), kKernelEINVAL);
        ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
    }
}

} // namespace
