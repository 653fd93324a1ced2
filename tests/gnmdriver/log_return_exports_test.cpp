// The exports that log and return, called through the symbol registry by the NID the game
// imports, with the GPU log captured: each group's line, level and result, the two exports that
// compute their answer, the default threshold, and the markers that cover their reserved dwords.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/nid.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/fake_rasterizer.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/support/pm4_writer.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;
using TestSupport::GpuLogCapture;
using TestSupport::GpuLogLine;

// Every export is called with four zero arguments, which any of them accepts (the markers take a
// null buffer as nothing to cover).
using AnyFn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);

// A marker for the table, not a value to compare: for a group that carries it, the test skips the
// result check, since whatever a function without a result leaves in the return register means
// nothing.
constexpr uint32_t kNoResult = 0xDEADBEEF; // the group returns nothing

// One row for each set of exports that share a message, a level and a result. The tests walk these
// rows and call each member through the registry.
struct LogGroupCase {
    // Counts from 1, and the size check uses group - 1 as its index into kGroupSizes, so a new
    // group needs a new entry there too.
    int group;
    const char* message;
    GpuLogLevel level;
    // Kept at 32 bits and widened without sign for the comparison, so a code such as 0x80D13FFF is
    // expected with its upper half zero.
    uint32_t result;
    // Symbol names, or for exports without one their NID.
    std::vector<const char*> members;
};

// Built on the first call and shared by the tests after that. The stubbed group has to stay first,
// because the default-threshold test takes its expected line count from LogGroups()[0].
const std::vector<LogGroupCase>& LogGroups() {
    static const std::vector<LogGroupCase> groups = {
        {1, "(STUBBED) called", GpuLogLevel::Error, 0, {
     "sceGnmDebugHardwareStatus", "sceGnmDestroyWorkloadStream", "sceGnmDisableMipStatsReport",
     "sceGnmGetCoredumpAddress", "sceGnmGetCoredumpMode",
     "sceGnmGetCoredumpProtectionFaultTimestamp", "sceGnmGetDebugTimestamp",
     "sceGnmGetNumTcaUnits", "sceGnmInsertSetColorMarker", "sceGnmIsCoredumpValid",
     "sceGnmLogicalTcaUnitToPhysical", "sceGnmRequestFlipAndSubmitDone",
     "sceGnmRequestFlipAndSubmitDoneForWorkload", "sceGnmRequestMipStatsReportAndReset",
     "sceGnmSetGsRingSizes", "sceGnmSetWaveLimitMultiplier", "sceGnmSetWaveLimitMultipliers",
     "sceGnmSetupMipStatsReport",
     "Bj0GWi1jWcM", "DKusr7JYQp0", "FQzzNvwumaM", "F8pof57lLUk", "GHC4n3Wca0U", "JvkCnvaKlV4",
     "MB49u6sJLbA", "MLr+Fyrxf+8", "Pmo+ggPZUxc", "QP7vDGU0xDQ", "QWuQed5Mus4", "R3TYO7Tdv5o",
     "UGePHM7rmgA", "VKLsX6TGJBM", "WpxSyDE4rms", "XSIZOjHqEUI", "clo23rtglI0", "gCGlAvphubs",
     "nQAv4PpA8OY", "nSl-NqcCi3E", "otfsenvPebM", "qhKjy4mQhUo", "rcjdwAUCC8Y", "sKhoi2ectC0",
     "tIkCC1FXpf8", "ut57TBmRQN0", "0VEbnc-7Pdk", "1TRGZJsC5Y4", "2Lbo4o4e8KM", "2T1zOhnddFQ",
     "3plUQ7wqgxc", "326VKBUMI-8", "7LTGukH+M1A", "xMMot887QXE", "HEOIaxbuVTA", "gQNwGezNDgE",
     "v7QcBXR48L8", "5R1E24FRI4w", "+RaJBCVJZVM",
        }},
        {2, "called", GpuLogLevel::Trace, 0, {
     "sceGnmDriverCaptureInProgress", "sceGnmDriverInternalVirtualQuery",
     "sceGnmDriverTraceInProgress", "sceGnmGetGpuBlockStatus", "sceGnmGetGpuInfoStatus",
     "sceGnmGetLastWaitedAddress", "sceGnmGetProtectionFaultTimeStamp",
     "sceGnmGetShaderProgramBaseAddress", "sceGnmGetShaderStatus",
     "sceGnmInsertThreadTraceMarker", "sceGnmIsUserPaEnabled",
     "sceGnmLogicalCuIndexToPhysicalCuIndex", "sceGnmPaDisableFlipCallbacks",
     "sceGnmPaEnableFlipCallbacks", "sceGnmPaHeartbeat", "sceGnmRaiseUserExceptionEvent",
     "sceGnmValidateGetVersion", "sceGnmValidateOnSubmitEnabled", "sceRazorIsLoaded",
        }},
        {3, "called", GpuLogLevel::Trace, 0x8EEE00FF, {
     "sceGnmDebugModuleReset", "sceGnmDebugReset", "sceGnmDebuggerGetAddressWatch",
     "sceGnmDebuggerHaltWavefront", "sceGnmDebuggerReadGds",
     "sceGnmDebuggerReadSqIndirectRegister", "sceGnmDebuggerResumeWavefront",
     "sceGnmDebuggerResumeWavefrontCreation", "sceGnmDebuggerSetAddressWatch",
     "sceGnmDebuggerWriteGds", "sceGnmDebuggerWriteSqIndirectRegister", "sceGnmFindResources",
     "sceGnmFindResourcesPublic", "sceGnmGetOwnerName", "sceGnmGetPhysicalCounterFromVirtualized",
     "sceGnmGetResourceBaseAddressAndSizeInBytes", "sceGnmGetResourceName",
     "sceGnmGetResourceRegistrationBuffers", "sceGnmGetResourceShaderGuid",
     "sceGnmGetResourceType", "sceGnmGetResourceUserData",
     "sceGnmQueryResourceRegistrationUserMemoryRequirements", "sceGnmRegisterGdsResource",
     "sceGnmRegisterOwner", "sceGnmRegisterOwnerForSystem", "sceGnmRegisterResource",
     "sceGnmSdmaClose", "sceGnmSdmaConstFill", "sceGnmSdmaCopyLinear", "sceGnmSdmaCopyTiled",
     "sceGnmSdmaCopyWindow", "sceGnmSdmaFlush", "sceGnmSdmaGetMinCmdSize", "sceGnmSdmaOpen",
     "sceGnmSetResourceRegistrationUserMemory", "sceGnmSetResourceUserData",
     "sceGnmSetSpiEnableSqCounters", "sceGnmSetSpiEnableSqCountersForUnitInstance",
     "sceGnmSpmEndSpm", "sceGnmSpmInit", "sceGnmSpmInit2", "sceGnmSpmSetDelay",
     "sceGnmSpmSetMuxRam", "sceGnmSpmSetMuxRam2", "sceGnmSpmSetSelectCounter",
     "sceGnmSpmSetSpmSelects", "sceGnmSpmSetSpmSelects2", "sceGnmSpmStartSpm", "sceGnmSqttFini",
     "sceGnmSqttFinishTrace", "sceGnmSqttGetBcInfo", "sceGnmSqttGetGpuClocks",
     "sceGnmSqttGetHiWater", "sceGnmSqttGetStatus", "sceGnmSqttGetTraceCounter",
     "sceGnmSqttGetTraceWptr", "sceGnmSqttGetWrapCounts", "sceGnmSqttGetWrapCounts2",
     "sceGnmSqttGetWritebackLabels", "sceGnmSqttInit", "sceGnmSqttSelectMode",
     "sceGnmSqttSelectTarget", "sceGnmSqttSelectTokens", "sceGnmSqttSetCuPerfMask",
     "sceGnmSqttSetDceEventWrite", "sceGnmSqttSetHiWater", "sceGnmSqttSetTraceBuffer2",
     "sceGnmSqttSetTraceBuffers", "sceGnmSqttSetUserData", "sceGnmSqttSetUserdataTimer",
     "sceGnmSqttStartTrace", "sceGnmSqttStopTrace", "sceGnmSqttSwitchTraceBuffer",
     "sceGnmSqttSwitchTraceBuffer2", "sceGnmSqttWaitForEvent",
     "sceGnmUnregisterAllResourcesForOwner", "sceGnmUnregisterOwnerAndResources",
     "sceGnmUnregisterResource",
        }},
        {4, "called", GpuLogLevel::Trace, 0x80D13FFF, {
     "sceGnmValidateCommandBuffers", "sceGnmValidateDisableDiagnostics",
     "sceGnmValidateDisableDiagnostics2", "sceGnmValidateDispatchCommandBuffers",
     "sceGnmValidateDrawCommandBuffers", "sceGnmValidateGetDiagnosticInfo",
     "sceGnmValidateGetDiagnostics", "sceGnmValidateResetState",
     "sceGnmValidationRegisterMemoryCheckCallback",
        }},
        {5, "called", GpuLogLevel::Trace, 0x80000000, {
     "sceGnmDriverInternalRetrieveGnmInterface",
     "sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger",
     "sceGnmDriverInternalRetrieveGnmInterfaceForGpuException",
     "sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes",
     "sceGnmDriverInternalRetrieveGnmInterfaceForReplay",
     "sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration",
     "sceGnmDriverInternalRetrieveGnmInterfaceForValidation",
        }},
        {6, "called", GpuLogLevel::Trace, 0x80D1500F, {
     "sceRazorCaptureCommandBuffersOnlyImmediate",
     "sceRazorCaptureCommandBuffersOnlySinceLastFlip", "sceRazorCaptureImmediate",
     "sceRazorCaptureSinceLastFlip",
        }},
        {7, "called", GpuLogLevel::Trace, 0x80D15001, {"sceGnmDriverTriggerCapture"}},
        {8, "called", GpuLogLevel::Trace, 0xFFFFFFFF, {"sceGnmGetDbgGcHandle"}},
        {9, "called", GpuLogLevel::Trace, 0x800000, {"sceGnmGetOffChipTessellationBufferSize"}},
        {10, "called", GpuLogLevel::Trace, kNoResult, {
             "sceGnmGpuPaDebugEnter", "sceGnmGpuPaDebugLeave", "sceGnmRegisterGnmLiveCallbackConfig",
        }},
    };
    return groups;
}

// The NID a member is imported by and the name it logs under.
struct Member {
    std::string nid;
    std::string log_name;
};

// Tells the two kinds of table entry apart by the prefix "sce". A symbol name is hashed into its
// NID and logs under itself; any other entry is taken as a NID already. A NID that happened to
// begin with "sce" would be hashed by mistake, so check for that before adding one to the table.
Member Resolve(const std::string& member) {
    if (member.rfind("sce", 0) == 0) {
        return {nid_from_symbol_name(member), member};
    }
    // Without a symbol name: the name table's "Func_" name under the export's library.
    size_t count = 0;
    // The export table supplies the library, which the name table needs as part of its key: NID,
    // then "#", then the library.
    const G::ExportRecord* table = G::export_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (member == table[i].nid) {
            // A missing name, here or after the loop, becomes a bracketed text instead of a null.
            // No export logs under such a text, so the name comparison fails and its output says
            // which table lacks the entry.
            const char* name = nid_table_symbol_name(member + "#" + table[i].library);
            return {member, name != nullptr ? name : "(not in the name table)"};
        }
    }
    return {member, "(not in the export table)"};
}

// Fills the registry anew for each test and empties it afterwards, so that no test depends on what
// another one registered.
class GnmLogReturnExports : public testing::Test {
protected:
    void SetUp() override {
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
    }
    void TearDown() override {
        hle_registry_reset_for_testing();
    }

    // Finds an export the way an import does, by NID and library, and casts it to the signature
    // the caller names. The cast is unchecked: Fn has to suit the arguments that are passed. A
    // missing export is reported with EXPECT, since gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    template <typename Fn = AnyFn>
    static Fn Lookup(const std::string& nid) {
        void* function = hle_registry_lookup((nid + "#libSceGnmDriver").c_str());
        EXPECT_NE(function, nullptr) << nid;
        return reinterpret_cast<Fn>(function);
    }
};

TEST_F(GnmLogReturnExports, EveryGroupLogsItsLineAndReturnsItsResult) {
    // Members per group, in table order. They add up to 180, the number of distinct functions
    // expected at the end, so an entry dropped from or added to the table shows up here with its
    // group.
    const size_t kGroupSizes[] = {57, 19, 78, 9, 7, 4, 1, 1, 1, 3};
    // Trace has to be let through, because every group but the first logs at that level.
    GpuLogCapture capture("Lib.GnmDriver:trace");
    // Collects addresses rather than names: two members served by one function would leave the set
    // smaller than the table.
    std::set<void*> functions;
    for (const LogGroupCase& group : LogGroups()) {
        EXPECT_EQ(group.members.size(), kGroupSizes[group.group - 1]) << "group " << group.group;
        for (const char* name : group.members) {
            const Member member = Resolve(name);
            SCOPED_TRACE("group " + std::to_string(group.group) + ": " + member.log_name);
            const AnyFn function = Lookup(member.nid);
            ASSERT_NE(function, nullptr);
            functions.insert(reinterpret_cast<void*>(function));
            // Drops what was logged before the call, so that the single line expected below can
            // come from this export alone.
            GpuLogCapture::Take();
            // Read as 64 bits on purpose, whatever width the export declares. A result of
            // 0x8EEE00FF that was sign-extended would arrive as 0xFFFFFFFF8EEE00FF and fail the
            // comparison.
            const uint64_t result = function(0, 0, 0, 0);
            const std::vector<GpuLogLine> lines = GpuLogCapture::Take();
            // Stops the test on any other count, because the checks that follow index lines[0].
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].log_class, "Lib.GnmDriver");
            EXPECT_EQ(lines[0].function, member.log_name);
            EXPECT_EQ(lines[0].message, group.message);
            EXPECT_EQ(lines[0].level, group.level);
            if (group.result != kNoResult) {
                // Zero-extended for a caller that reads 64 bits.
                EXPECT_EQ(result, uint64_t{group.result});
            }
        }
    }
    // Equals the sum of kGroupSizes, so each member resolved to a function of its own.
    EXPECT_EQ(functions.size(), 180u);
}

// Both exports derive their result from an argument, which the zero arguments of the group test
// would not show.
TEST_F(GnmLogReturnExports, CuMaskAndWorkloadComputeTheirAnswer) {
    using CuMaskFn = uint32_t (*)(uint64_t, uint32_t);
    using EndWorkloadFn = int32_t (*)(uint64_t);
    GpuLogCapture capture("Lib.GnmDriver:trace");
    const auto cu_mask = Lookup<CuMaskFn>(nid_from_symbol_name("sceGnmLogicalCuMaskToPhysicalCuMask"));
    const auto end_workload = Lookup<EndWorkloadFn>(nid_from_symbol_name("sceGnmEndWorkload"));

    // The mask comes back unchanged but is printed as a signed decimal: 0x80000000 returns as
    // itself and logs as -2147483648. The rows cover the sign bit, all bits set, zero and an
    // ordinary mask.
    const struct {
        uint32_t mask;
        const char* printed;
    } masks[] = {{0xFFFFFFFF, "-1"}, {0x3F, "63"}, {0, "0"}, {0x80000000, "-2147483648"}};
    for (const auto& row : masks) {
        SCOPED_TRACE(row.printed);
        GpuLogCapture::Take();
        // The first argument is a non-zero filler, which must affect neither the result nor the
        // message.
        EXPECT_EQ(cu_mask(0x1234, row.mask), row.mask);
        const std::vector<GpuLogLine> lines = GpuLogCapture::Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, "sceGnmLogicalCuMaskToPhysicalCuMask");
        EXPECT_EQ(lines[0].level, GpuLogLevel::Info);
        EXPECT_EQ(lines[0].message, std::string("called, logical_cu_mask: ") + row.printed);
    }

    // The rows sit on the edges of the accepted handles. 1 and 0x0FFFFFFFFFFFFFFF give 0; zero,
    // and values with something in the top four bits, give 2. 0x1000000000000000 is the first
    // value past the upper edge.
    const struct {
        uint64_t handle;
        int32_t result;
    } workloads[] = {{1, 0}, {0x0FFFFFFFFFFFFFFF, 0}, {0, 2}, {0x1000000000000000, 2},
                     {0x8000000000000001, 2}, {~uint64_t{0}, 2}};
    for (const auto& row : workloads) {
        SCOPED_TRACE(row.handle);
        EXPECT_EQ(end_workload(row.handle), row.result);
    }
    // The mask loop took its own lines after each call, so anything found here would have been
    // logged by the workload calls.
    EXPECT_TRUE(GpuLogCapture::Take().empty()) << "sceGnmEndWorkload logs nothing";
}

TEST_F(GnmLogReturnExports, UnderTheDefaultThresholdOnlyTheStubbedGroupPrints) {
    // A null filter leaves the default threshold in force, which is what this test is about.
    GpuLogCapture capture(nullptr);
    for (const LogGroupCase& group : LogGroups()) {
        for (const char* name : group.members) {
            Lookup(Resolve(name).nid)(0, 0, 0, 0);
        }
    }
    // This export logs at info, a level that none of the groups uses. Calling it as well shows
    // that info is held back along with trace, since its line would raise the count below.
    Lookup<uint32_t (*)(uint64_t, uint32_t)>(
        nid_from_symbol_name("sceGnmLogicalCuMaskToPhysicalCuMask"))(0, 7);
    const std::vector<GpuLogLine> lines = GpuLogCapture::Take();
    // With a single line per stubbed export, this is 57. The loop below then makes sure that those
    // lines are the stubbed ones and not an equal number of others.
    EXPECT_EQ(lines.size(), LogGroups()[0].members.size());
    for (const GpuLogLine& line : lines) {
        EXPECT_EQ(line.message, "(STUBBED) called") << line.function;
        EXPECT_EQ(line.level, GpuLogLevel::Error) << line.function;
    }
}

// The two markers that reserve dwords in the game's command buffer and write no packet of their
// own: what they leave there is NOPs.
TEST_F(GnmLogReturnExports, MarkersCoverTheirReservedDwordsWithNops) {
    using MarkerFn = uint64_t (*)(uint32_t*, uint32_t, uint64_t, uint64_t);
    // Non-zero and unlike a NOP header, so a dword that was written by mistake stands out from one
    // left alone.
    constexpr uint32_t kCanary = 0xA5A5A5A5;
    const struct {
        const char* name;
        uint64_t result;
    } markers[] = {{"sceGnmInsertSetColorMarker", 0}, {"sceGnmInsertThreadTraceMarker", 0}};
    // Each reservation with the NOPs that must fill it. At 0x4001 a full packet of 0x4000 would
    // leave one dword, so the first is cut to 0x3FFF and 2 remain: 0x3FFF + 2 = 0x4001. At 0x4002
    // a full packet already leaves 2, and nothing is cut.
    const struct {
        uint32_t size;
        std::vector<uint32_t> packets; // the NOPs' lengths in dwords, in order
    } sizes[] = {
        {0, {}},
        {1, {}}, // no NOP is one dword long
        {2, {2}},
        {7, {7}},
        {0x4000, {0x4000}},     // the largest packet
        {0x4001, {0x3FFF, 2}},  // never a single dword left over
        {0x4002, {0x4000, 2}},
    };
    GpuLogCapture capture(nullptr);
    for (const auto& marker : markers) {
        const auto function = Lookup<MarkerFn>(nid_from_symbol_name(marker.name));
        for (const auto& row : sizes) {
            SCOPED_TRACE(std::string(marker.name) + " size " + std::to_string(row.size));
            // Four dwords more than the export is told about, which lets the check at the end see
            // a write past the reservation.
            std::vector<uint32_t> buffer(row.size + 4, kCanary);
            EXPECT_EQ(function(buffer.data(), row.size, 0, 0), marker.result);
            size_t at = 0;
            // Follows the packets as an interpreter would: each header has to lie exactly where
            // the packet before it ended, so a wrong length also spoils the checks of the next
            // one.
            for (const uint32_t length : row.packets) {
                const AmdGpu::PM4Type3Header header{buffer[at]};
                EXPECT_EQ(header.type(), 3u);
                EXPECT_EQ(header.Opcode(), AmdGpu::PM4ItOpcode::IT_NOP);
                EXPECT_EQ(header.PacketDwords(), length);
                // The first payload dword of a NOP is where a marker keeps its kind, so the export
                // has to clear it and not just write the header.
                EXPECT_EQ(buffer[at + 1], 0u) << "no stale marker kind";
                at += length;
            }
            // The packets have to end exactly on the reservation's last dword. Where no packet is
            // expected the walk has not moved, and zero is right.
            EXPECT_EQ(at, row.packets.empty() ? 0 : row.size);
            for (size_t i = row.size; i < buffer.size(); ++i) {
                EXPECT_EQ(buffer[i], kCanary) << "dword " << i << " lies beyond the reservation";
            }
        }
        // A null buffer is nothing to cover.
        EXPECT_EQ(function(nullptr, 64, 0, 0), marker.result);
    }
}

// Run by the interpreter, the covered dwords are skipped and the packet behind them runs; stale
// words in their place would have stopped it.
TEST_F(GnmLogReturnExports, TheInterpreterSkipsTheCoveredDwords) {
    using MarkerFn = uint64_t (*)(uint32_t*, uint32_t, uint64_t, uint64_t);
    GpuLogCapture capture(nullptr);
    for (const char* name : {"sceGnmInsertSetColorMarker", "sceGnmInsertThreadTraceMarker"}) {
        // The smallest reservation that holds a NOP, an ordinary one, and one that takes two
        // packets. None may be below 2, because dcb[1] is written further down.
        for (const uint32_t reserved : {2u, 9u, 0x4001u}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(reserved));
            // A marker the rasterizer will report, used as proof that the interpreter got past the
            // reservation.
            TestSupport::Pm4Writer after;
            after.Marker(0x68750001, "after");
            std::vector<uint32_t> dcb(reserved, 0); // stale zeros: type-0 headers
            // A stale flip request inside the reservation must not be read either.
            dcb[1] = 0x68750776;
            Lookup<MarkerFn>(nid_from_symbol_name(name))(dcb.data(), reserved, 0, 0);
            // Joined directly behind the reservation, with no padding: the marker is read as a
            // packet only if the NOPs end precisely at its first dword.
            dcb.insert(dcb.end(), after.words.begin(), after.words.end());

            TestSupport::FakeRasterizer fake;
            // Markers are switched on both in the rasterizer and in the Liverpool below, since the
            // call list is the only evidence this test has.
            fake.markers = true;
            AmdGpu::Liverpool liverpool;
            liverpool.markers_enabled = true;
            liverpool.AttachRasterizer(&fake);
            AmdGpu::Liverpool::Task task = AmdGpu::Liverpool::ProcessGraphics(liverpool, dcb, {}, -1);
            // One resume has to carry the task through the whole buffer, as nothing in it waits.
            task.Resume();
            EXPECT_TRUE(task.Finished());
            // The list must hold this one call and no other, so a packet read out of the
            // reservation that reached the rasterizer would show as well.
            EXPECT_EQ(fake.Calls(), std::vector<std::string>{"MarkerBegin after guest=true"});
        }
    }
}

} // namespace
