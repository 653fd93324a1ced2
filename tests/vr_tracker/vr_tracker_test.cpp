// The VR tracker through the symbol registry: every export by its NID, the records, the
// device table and the time, the unmapped-memory stop, and a guest program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/nid.h"
#include "core/libraries/vr_tracker/vr_tracker.h"
#include "core/libraries/vr_tracker/vr_tracker_records.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/export_nids.h"
#include "tests/support/run_duskrend.h"

namespace {

namespace vr = Libraries::VrTracker;

// Returns a map from export name to the NID that a Python script computes for it. The registry
// test compares these with the registered NIDs, so the expected values do not come from the C++
// hashing that Native uses.
std::map<std::string, std::string> PythonNids() {
    return ScriptExportNids(PYTHON3, EXPORT_NIDS_SCRIPT, VR_TRACKER_EXPORTS_TABLE);
}

// Writes exactly sizeof(T) bytes at a byte offset. Callers spell out T because it sets the field's
// width: Put<uint32_t>(bytes, 80, ...) fills bytes 80 to 83 whatever type the constant has. memcpy
// avoids aliasing and alignment trouble; the offset is not checked against the record's size.
template <typename T>
void Put(void* record, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(value));
}

template <typename T>
T Get(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

// A baseline that init accepts, so a test can change one field and know that this field caused the
// answer. Each area takes 16 bytes: an 8-byte address, a 4-byte size and a 4-byte alignment. Onion
// starts at 72, garlic at 88 and work at 104, which ends at 120. Bytes not set here stay zero.
struct InitRecord {
    alignas(8) uint8_t bytes[vr::kInitParamSize] = {};
    // A request the platform accepts, its areas at made-up addresses.
    InitRecord() {
        Put<uint32_t>(bytes, 0, 128);
        Put<uint64_t>(bytes, 72, 0x210000000);  // onion
        Put<uint32_t>(bytes, 80, vr::kOnionSize);
        Put<uint32_t>(bytes, 84, vr::kAreaAlignment);
        Put<uint64_t>(bytes, 88, 0x220000000);  // garlic
        Put<uint32_t>(bytes, 96, vr::kGarlicSize);
        Put<uint32_t>(bytes, 100, vr::kAreaAlignment);
        Put<uint64_t>(bytes, 104, 0x230000000);  // work
        Put<uint32_t>(bytes, 112, vr::kWorkSize);
        Put<uint32_t>(bytes, 116, vr::kAreaAlignment);
        // The refusal test puts 7 at offset 120 and 8 at offset 124, one above the values here,
        // and expects both to be rejected.
        Put<uint32_t>(bytes, 120, 6);
        Put<uint32_t>(bytes, 124, 7);
    }
};

// Replaces the mapped-memory check so that the invented addresses in InitRecord pass. Without it
// an accepted init would stop the process.
bool AllMapped(uint64_t, uint64_t) {
    return true;
}

// The value FakeClock returns. The fixture does not reset it, so a test that depends on it has to
// set it first.
uint64_t g_fake_now = 0;
uint64_t FakeClock() {
    return g_fake_now;
}

class VrTrackerTest : public ::testing::Test {
protected:
    // The registry is emptied before RegisterLib, because one test expects exactly the tracker's
    // own 39 symbols at indices 0 to 38.
    void SetUp() override {
        hle_registry_reset_for_testing();
        vr::RegisterLib(nullptr);
        vr::ResetForTest();
        vr::SetMappedRangeCheckForTest(AllMapped);
        vr::SetClockForTest(FakeClock);
    }
    void TearDown() override {
        // Undoes SetUp, so that tests outside this fixture do not inherit its state. Passing
        // nullptr to a hook setter brings back the real check or the real clock.
        vr::ResetForTest();
        vr::SetMappedRangeCheckForTest(nullptr);
        vr::SetClockForTest(nullptr);
        hle_registry_reset_for_testing();
    }

    // Every call goes through the registry by NID, as the game's imports do.
    template <typename Function>
    Function* Native(const char* name) {
        // The registry gives back an untyped address, so the signature the caller writes is
        // trusted as it stands. EXPECT_NE is used because gtest's ASSERT macros cannot be used in
        // a function that returns a value.
        auto* function = reinterpret_cast<Function*>(hle_registry_lookup(nid_for_export_name(name).c_str()));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    uint32_t Init(const InitRecord& record) { return Native<uint32_t(const void*)>("sceVrTrackerInit")(record.bytes); }
    uint32_t Register(int32_t type, int32_t handle) {
        return Native<uint32_t(int32_t, int32_t)>("sceVrTrackerRegisterDevice")(type, handle);
    }
    uint32_t Unregister(int32_t handle) {
        return Native<uint32_t(int32_t)>("sceVrTrackerUnregisterDevice")(handle);
    }
    // Builds the two-word record the export reads: the first word must be 32, the second is the
    // device type. The null record is tested by calling the export directly.
    uint32_t Recalibrate(int32_t magic, int32_t type) {
        int32_t record[2] = {magic, type};
        return Native<uint32_t(const void*)>("sceVrTrackerRecalibrate")(record);
    }
};

TEST_F(VrTrackerTest, RegistrationsPerLibraryWithTheirNids) {
    // Fatal on a mismatch because the loop below indexes 39 symbols. The number is the sum of the
    // per-library counts: 27 + 5 + 5 + 1 + 1.
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 39u);
    const std::map<std::string, std::string> python = PythonNids();
    ASSERT_EQ(python.size(), 39u) << "the Python check did not run";
    std::map<std::string, int> per_library;
    for (size_t i = 0; i < 39; ++i) {
        const HleSymbol* symbol = hle_registry_symbol(i);
        ASSERT_NE(symbol, nullptr);
        // Symbol i is compared with table entry i, so the exports must be registered in the order
        // of the table.
        const vr::Export& entry = vr::ExportAt(i);
        EXPECT_EQ(symbol->module, "libSceVrTracker");
        EXPECT_EQ(symbol->library, entry.library);
        EXPECT_EQ(symbol->nid, python.at(entry.name)) << entry.name;
        ++per_library[symbol->library];
    }
    const std::map<std::string, int> expected = {
        {"libSceVrTracker", 27},          {"libSceVrTrackerGpuTest", 5}, {"libSceVrTrackerLiveCapture", 5},
        {"libSceVrTrackerDeviceRejection", 1}, {"libSceVrTrackerFourDeviceAllowed", 1},
    };
    EXPECT_EQ(per_library, expected);
}

TEST_F(VrTrackerTest, MemoryQuery) {
    auto* query = Native<uint32_t(const void*, void*)>("sceVrTrackerQueryMemory");
    // Each row changes one field of an otherwise valid query. The onion column is the size
    // expected on success; 1 at offset 40 doubles it from 0x400000 to 0x800000. The last row shows
    // that -5 is accepted at offset 36, where 2 is refused.
    const struct {
        const char* name;
        size_t offset;
        int32_t value;
        uint32_t code;
        uint32_t onion;
    } cases[] = {
        {"well formed", 4, 0, 0, 0x400000},
        {"mode 100", 4, 100, 0, 0x400000},
        {"large onion", 40, 1, 0, 0x800000},
        {"magic", 0, 65, vr::kInvalidArgument, 0},
        {"mode 50", 4, 50, vr::kInvalidArgument, 0},
        {"field 32", 32, 1, vr::kInvalidArgument, 0},
        {"field 36", 36, 2, vr::kInvalidArgument, 0},
        {"field 40", 40, 2, vr::kInvalidArgument, 0},
        {"field 44", 44, 2, vr::kInvalidArgument, 0},
        {"negative fields pass", 36, -5, 0, 0x400000},
    };
    for (const auto& c : cases) {
        uint8_t parameter[vr::kQueryParamSize] = {};
        Put<uint32_t>(parameter, 0, 64);
        // Written after the 64 so that the "magic" row, with offset 0, replaces it with 65.
        Put<int32_t>(parameter, c.offset, c.value);
        uint8_t result[vr::kQueryResultSize];
        // The fill pattern makes untouched bytes visible: the first word must still hold it after
        // a success, and the onion size after a refusal.
        std::memset(result, 0xee, sizeof(result));
        EXPECT_EQ(query(parameter, result), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(Get<uint32_t>(result, 0), 0xeeeeeeeeu) << "bytes 0 to 3 untouched";
            // From byte 4 the result holds three pairs of size and alignment: onion at 4, garlic
            // at 12 and work at 20.
            EXPECT_EQ(Get<uint32_t>(result, 4), c.onion) << c.name;
            EXPECT_EQ(Get<uint32_t>(result, 8), 0x10000u);
            EXPECT_EQ(Get<uint32_t>(result, 12), 0x3000000u);
            EXPECT_EQ(Get<uint32_t>(result, 16), 0x10000u);
            EXPECT_EQ(Get<uint32_t>(result, 20), 0x1000000u);
            EXPECT_EQ(Get<uint32_t>(result, 24), 0x10000u);
        } else {
            EXPECT_EQ(Get<uint32_t>(result, 4), 0xeeeeeeeeu) << c.name;
        }
    }
    // Sets only the first byte, which a little-endian machine reads as the 32-bit value 64. The
    // query is therefore valid, and the second refusal below comes from the null result alone.
    uint8_t parameter[vr::kQueryParamSize] = {64};
    uint8_t result[vr::kQueryResultSize];
    EXPECT_EQ(query(nullptr, result), vr::kInvalidArgument);
    EXPECT_EQ(query(parameter, nullptr), vr::kInvalidArgument);
}

TEST_F(VrTrackerTest, InitRefusesOneFieldAtATime) {
    const struct {
        const char* name;
        size_t offset;
        uint64_t value;
        size_t width;
    } cases[] = {
        {"magic", 0, 129, 4},          {"garlic null", 88, 0, 8},        {"garlic alignment", 100, 0x1000, 4},
        {"garlic size", 96, 0x2000000, 4}, {"onion null", 72, 0, 8},      {"onion alignment", 84, 0x20000, 4},
        {"onion size", 80, 0x800000, 4}, {"work null", 104, 0, 8},         {"work alignment", 116, 0, 4},
        {"work size", 112, 0x1000, 4},   {"field 120", 120, 7, 4},          {"field 124", 124, 8, 4},
        {"field 44", 44, 2, 4},          {"field 40", 40, 1, 4},            {"field 48", 48, 2, 4},
        {"field 52", 52, 2, 4},          {"large onion with the small size", 48, 1, 4},
    };
    for (const auto& c : cases) {
        InitRecord record;
        // Copies the low bytes of the 64-bit value, which relies on little-endian order. The width
        // matters: eight bytes written at the garlic size, offset 96, would also overwrite its
        // alignment at 100.
        std::memcpy(record.bytes + c.offset, &c.value, c.width);
        EXPECT_EQ(Init(record), vr::kInvalidArgument) << c.name;
    }
    EXPECT_EQ(Native<uint32_t(const void*)>("sceVrTrackerInit")(nullptr), vr::kInvalidArgument);

    // The counterpart of the last row above: the flag at offset 48 is accepted once the onion size
    // matches it. Success here also shows that none of the refused requests left the tracker
    // initialised.
    InitRecord large;
    Put<int32_t>(large.bytes, 48, 1);
    Put<uint32_t>(large.bytes, 80, vr::kLargeOnionSize);
    EXPECT_EQ(Init(large), 0u);
    EXPECT_EQ(Init(InitRecord{}), vr::kAlreadyInitialised);
    EXPECT_EQ(Native<uint32_t()>("sceVrTrackerTerm")(), 0u);
    EXPECT_EQ(Native<uint32_t()>("sceVrTrackerTerm")(), vr::kNotInitialised);
    EXPECT_EQ(Init(InitRecord{}), 0u);
}

TEST_F(VrTrackerTest, DeviceTable) {
    // The arguments are ones that work after init, so these three answers depend only on the
    // missing initialisation.
    EXPECT_EQ(Register(2, 7), vr::kNotInitialised);
    EXPECT_EQ(Unregister(7), vr::kNotInitialised);
    EXPECT_EQ(Recalibrate(32, 1), vr::kNotInitialised);
    ASSERT_EQ(Init(InitRecord{}), 0u);
    EXPECT_EQ(Register(2, 7), 0u);
    EXPECT_EQ(Register(2, 7), vr::kDeviceRegistered);
    EXPECT_EQ(Register(4, 1), vr::kInvalidArgument);
    EXPECT_EQ(Register(-1, 1), vr::kInvalidArgument);
    // The third argument, 5, is what gets refused. Type 3 stays empty, which the recalibration
    // check below relies on.
    EXPECT_EQ(Native<uint32_t(int32_t, int32_t, int32_t)>("sceVrTrackerRegisterDeviceInternal")(3, 1, 5),
              vr::kInvalidArgument);
    // Puts handle 9 in the slot of type 1. Recalibrating type 1 succeeds because of this, and the
    // last check of the test finds the slot still taken.
    EXPECT_EQ(Native<uint32_t(int32_t, int32_t)>("sceVrTrackerRegisterDevice2")(1, 9), 0u);
    EXPECT_EQ(Register(0, 4), 0u);

    // Recalibration: type 0 never tracks; a registered type 1 does, an empty type 3 not.
    EXPECT_EQ(Recalibrate(32, 0), vr::kNotTracking);
    EXPECT_EQ(Recalibrate(32, 1), 0u);
    EXPECT_EQ(Recalibrate(32, 3), vr::kNotTracking);
    EXPECT_EQ(Recalibrate(31, 1), vr::kInvalidArgument);
    EXPECT_EQ(Recalibrate(32, 4), vr::kInvalidArgument);
    EXPECT_EQ(Native<uint32_t(const void*)>("sceVrTrackerRecalibrate")(nullptr), vr::kInvalidArgument);

    EXPECT_EQ(Unregister(7), 0u);
    EXPECT_EQ(Unregister(7), vr::kInvalidArgument);
    EXPECT_EQ(Unregister(-1), vr::kInvalidArgument);
    EXPECT_EQ(Register(2, 8), 0u) << "the slot is free again";

    // The slots outlive a term: the next initialisation sees them.
    EXPECT_EQ(Native<uint32_t()>("sceVrTrackerTerm")(), 0u);
    ASSERT_EQ(Init(InitRecord{}), 0u);
    // Handle 3 is new, but type 1 still holds handle 9 from before the term. A slot belongs to a
    // type, so the registration is refused.
    EXPECT_EQ(Register(1, 3), vr::kDeviceRegistered);
}

TEST_F(VrTrackerTest, TimeAndRefusedTracking) {
    auto* get_time = Native<uint32_t(uint64_t*)>("sceVrTrackerGetTime");
    uint64_t time = 5;
    EXPECT_EQ(get_time(&time), vr::kNotInitialised);
    EXPECT_EQ(time, 5u);
    ASSERT_EQ(Init(InitRecord{}), 0u);
    EXPECT_EQ(get_time(nullptr), vr::kInvalidArgument);
    g_fake_now = 42'000'000;
    EXPECT_EQ(get_time(&time), 0u);
    // Only the difference between two readings is tested, so the starting point of the tracker's
    // time stays open. A million clock units must come out as a million.
    const uint64_t first = time;
    g_fake_now += 1'000'000;  // one second later
    EXPECT_EQ(get_time(&time), 0u);
    EXPECT_EQ(time - first, 1'000'000u);

    int32_t wait[1] = {32};
    EXPECT_EQ(Native<uint32_t(const void*)>("sceVrTrackerGpuSubmit")(nullptr), vr::kInvalidArgument);
    EXPECT_EQ(Native<uint32_t(const void*)>("sceVrTrackerGpuWait")(wait), vr::kNotReady);
    wait[0] = 16;
    EXPECT_EQ(Native<uint32_t(const void*)>("sceVrTrackerGpuWait")(wait), vr::kInvalidArgument);
    // Unlike sceVrTrackerGpuSubmit above, this export answers a null record with kNotReady, not
    // kInvalidArgument.
    EXPECT_EQ(Native<uint32_t(const void*)>("sceVrTrackerGpuWaitAndCpuProcess")(nullptr), vr::kNotReady);
    auto* duration = Native<uint32_t(int32_t, uint32_t)>("sceVrTrackerSetDurationUntilStatusNotTracking");
    EXPECT_EQ(duration(3, 10), 0u);
    EXPECT_EQ(duration(4, 10), vr::kInvalidArgument);
    EXPECT_EQ(Native<uint32_t()>("Func_F6407E46C66DF383")(), 0u);
}

TEST_F(VrTrackerTest, RealClockGrows) {
    // SetUp installed the fake clock; this puts the real one back before init. The comparison
    // below allows equality because two quick readings can give the same value.
    vr::SetClockForTest(nullptr);
    ASSERT_EQ(Init(InitRecord{}), 0u);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(Native<uint32_t(uint64_t*)>("sceVrTrackerGetTime")(&a), 0u);
    ASSERT_EQ(Native<uint32_t(uint64_t*)>("sceVrTrackerGetTime")(&b), 0u);
    EXPECT_GE(b, a);
}

// Unmapped areas stop the process with the assertion line; the garlic area is tested first.
void InitWithRealMemoryCheck() {
    vr::ResetForTest();
    vr::SetMappedRangeCheckForTest(nullptr);
    InitRecord record;
    vr::sceVrTrackerInit(record.bytes);
    // Reached only if init returns. Exit code 0 then fails the caller's expectation of 23.
    std::exit(0);
}

uint64_t g_unmapped_address = 0;
// Compares the start address only and ignores the length, so exactly one area of InitRecord is
// reported as unmapped.
bool AllButOne(uint64_t address, uint64_t) {
    return address != g_unmapped_address;
}

void InitWithOneAreaUnmapped(uint64_t address) {
    vr::ResetForTest();
    g_unmapped_address = address;
    vr::SetMappedRangeCheckForTest(AllButOne);
    InitRecord record;
    vr::sceVrTrackerInit(record.bytes);
    std::exit(0);
}

TEST(VrTrackerDeathTest, UnmappedAreasStopTheProcess) {
    // The threadsafe style starts the test program again for each death statement. The helpers
    // prepare all their own state, since a plain TEST has no fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing is mapped in this process: the real check refuses the garlic area first.
    EXPECT_EXIT(InitWithRealMemoryCheck(), ::testing::ExitedWithCode(23),
                ::testing::HasSubstr("Insufficient garlic memory provided"));
    // This is the onion address from InitRecord, and 0x230000000 below is the work address. Garlic
    // passes the check in both cases.
    EXPECT_EXIT(InitWithOneAreaUnmapped(0x210000000), ::testing::ExitedWithCode(23),
                ::testing::HasSubstr("Insufficient onion memory provided"));
    EXPECT_EXIT(InitWithOneAreaUnmapped(0x230000000), ::testing::ExitedWithCode(23),
                ::testing::HasSubstr("Insufficient work memory provided"));
}

void RegisterTypeFourAndExit() {
    hle_registry_reset_for_testing();
    vr::RegisterLib(nullptr);
    vr::SetMappedRangeCheckForTest(AllMapped);
    InitRecord record;
    vr::sceVrTrackerInit(record.bytes);
    const uint32_t code = reinterpret_cast<uint32_t (*)(int32_t, int32_t)>(
        hle_registry_lookup(nid_for_export_name("sceVrTrackerRegisterDevice").c_str()))(4, 1);
    // The child process can only report through its exit code, so the expected refusal of type 4
    // becomes 0.
    std::exit(code == vr::kInvalidArgument ? 0 : 1);
}

TEST(VrTrackerLogTest, RegisterWritesTheTraceAndTheWarningLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Has to be set before the child starts, so that the child inherits it and logs at trace level
    // from the beginning.
    setenv("DUSKREND_GPU_LOG", "Lib.VrTracker:trace", 1);
    EXPECT_EXIT(RegisterTypeFourAndExit(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(
                    ::testing::HasSubstr("<Trace> vr_tracker.cpp:"),
                    ::testing::HasSubstr(" sceVrTrackerRegisterDevice: redirected to sceVrTrackerRegisterDeviceInternal\n"),
                    ::testing::HasSubstr(" sceVrTrackerRegisterDeviceInternal: (STUBBED) called, device_type = 4, handle = 1\n"),
                    ::testing::HasSubstr(" sceVrTrackerInit: PSVR headsets are not supported yet\n")));
    unsetenv("DUSKREND_GPU_LOG");
}

TEST(VrTrackerGuestRun, EveryImportBindsAndMappedAreasAreAccepted) {
    const RunResult run = RunDuskrend({VR_TRACKER_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    // The guest exits with a code from 201 to 205, or 210, that names the call that failed, so a
    // mismatch here points at the step.
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST(VrTrackerGuestRun, AnUnmappedWorkAreaStopsTheGame) {
    const RunResult run = RunDuskrend({VR_TRACKER_UNMAPPED_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    // The same exit code as in the death tests above, this time reached by a guest whose work area
    // points at unmapped memory.
    EXPECT_EQ(run.exit_code, 23) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, ::testing::HasSubstr("Insufficient work memory provided"));
}

} // namespace
