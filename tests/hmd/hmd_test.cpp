// The HMD libraries and the HMD setup dialog through the symbol registry, by NID.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "core/libraries/hmd/hmd.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/export_nids.h"
#include "tests/support/run_duskrend.h"

namespace {

namespace hmd = Libraries::Hmd;
using hmd::DeviceInformation;
using hmd::EyeOffset;

// Runs the export script under Python on one table and returns a map from export name to NID,
// against which the registered NIDs are checked.
std::map<std::string, std::string> PythonNids(const char* table) {
    return ScriptExportNids(PYTHON3, EXPORT_NIDS_SCRIPT, table);
}

// Natives are reached by the NID of their export name, so a wrong registration fails these tests
// as well as a wrong answer.
class HmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is emptied first so that symbol counts are exact. The HMD library registers
        // before the dialog because RegistrationsAliasesAndNids matches registry index i with
        // ExportAt(i) from 0. Version 0x04000000 lies below 4.50, where the eye offsets are still
        // answered.
        hle_registry_reset_for_testing();
        hmd::RegisterLib(nullptr);
        Libraries::HmdSetupDialog::RegisterLib(nullptr);
        hmd::ResetForTest();
        duskrend_gpu_store_sdk_version(0x04000000);
    }
    void TearDown() override {
        hmd::ResetForTest();
        duskrend_gpu_store_sdk_version(0);
        hle_registry_reset_for_testing();
    }

    // Function must be the native's signature, since the cast checks nothing. A missing name is
    // recorded with EXPECT because ASSERT cannot be used in a function that returns a value.
    template <typename Function>
    Function* Native(const char* name) {
        auto* function = reinterpret_cast<Function*>(hle_registry_lookup(nid_for_export_name(name).c_str()));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    uint32_t Initialize(const void* parameter) {
        return Native<uint32_t(const void*)>("sceHmdInitialize")(parameter);
    }
    uint32_t Open(int32_t user) {
        return Native<uint32_t(int32_t, int32_t, int32_t, const void*)>("sceHmdOpen")(user, 0, 0, nullptr);
    }
    uint32_t Close(uint32_t handle) { return Native<uint32_t(uint32_t)>("sceHmdClose")(handle); }

    void* parameter_[2] = {nullptr, nullptr};
};

TEST_F(HmdTest, RegistrationsAliasesAndNids) {
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 137u + 16u + 35u + 7u);
    std::map<std::string, std::string> python = PythonNids(HMD_EXPORTS_TABLE);
    const std::map<std::string, std::string> dialog = PythonNids(HMD_SETUP_DIALOG_EXPORTS_TABLE);
    ASSERT_FALSE(python.empty()) << "the Python check did not run";
    python.insert(dialog.begin(), dialog.end());
    std::map<std::pair<std::string, std::string>, int> per_library;  // {module, library}
    std::map<std::string, std::set<std::string>> nids_of_function;
    for (size_t i = 0; i < duskrend_gpu_hle_symbol_count(); ++i) {
        const HleSymbol* symbol = hle_registry_symbol(i);
        ++per_library[{symbol->module, symbol->library}];
        // The printed address is the map key, which groups the registrations of one native. The
        // library is appended because the same NID in two libraries would otherwise collapse to a
        // single set entry.
        char key[32];
        std::snprintf(key, sizeof(key), "%p", symbol->function);
        nids_of_function[key].insert(symbol->nid + "#" + symbol->library);
        // Only the first ExportCount() symbols line up with ExportAt. A name that the Python map
        // lacks makes at() throw, which fails the test.
        if (i < hmd::ExportCount() && hmd::ExportAt(i).name != nullptr) {
            EXPECT_EQ(symbol->nid, python.at(hmd::ExportAt(i).name)) << hmd::ExportAt(i).name;
        }
    }
    const std::map<std::pair<std::string, std::string>, int> expected = {
        {{"libSceHmd", "libSceHmd"}, 137 + 7 + 34},
        {{"libSceHmd", "libSceHmdDistortion"}, 9},
        {{"libSceHmd", "libsceHmdReprojectionMultilayer"}, 1},
        {{"libSceHmdSetupDialog", "libSceHmdSetupDialog"}, 7},
    };
    EXPECT_EQ(per_library, expected);
    // One native under two registrations.
    const auto same_native = [&](const char* a, const char* b) {
        const void* first = hle_registry_lookup(a);
        // Scans for the first registration of b and compares its native's address with that of a;
        // an unregistered b gives false.
        for (size_t i = 0; i < duskrend_gpu_hle_symbol_count(); ++i) {
            if (hle_registry_symbol(i)->nid == b) {
                return hle_registry_symbol(i)->function == first;
            }
        }
        return false;
    };
    EXPECT_TRUE(same_native("1cS7W5J-v3k", "8Ick-e6cDVY"));
    EXPECT_TRUE(same_native("36xDKk+Hw7o", "D5JfdpJKvXk"));
    const std::string multilayer = nid_for_export_name("sceHmdReprojectionStartMultilayer");
    const std::string correction = nid_for_export_name("sceHmdDistortionGetCorrectionCommand");
    for (const auto& [function, nids] : nids_of_function) {
        if (nids.count(multilayer + "#libSceHmd") != 0) {
            EXPECT_EQ(nids.count(multilayer + "#libsceHmdReprojectionMultilayer"), 1u);
        }
        if (nids.count(correction + "#libSceHmd") != 0) {
            EXPECT_EQ(nids.count(correction + "#libSceHmdDistortion"), 1u);
        }
    }
    // No initialise has run, so these natives answer without one. The first two answers also hold
    // for the aliases above: 1cS7W5J-v3k shares its native with 8Ick-e6cDVY.
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(hle_registry_lookup("8Ick-e6cDVY"))(), 0x400u);
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(hle_registry_lookup("D5JfdpJKvXk"))(), 0x20000u);
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(hle_registry_lookup("ER2ar8yUmbk"))(), 0x81110009u);
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(hle_registry_lookup("rczCXLh2-b4"))(), 0u);
}

// Walks two separate states, initialised and device open, in one sequence; most expectations
// depend on the calls before them, so the order of the lines matters.
TEST_F(HmdTest, InitialiseOpenCloseTerminate) {
    EXPECT_EQ(Open(1), hmd::kErrorNotInitialised);
    EXPECT_EQ(Initialize(nullptr), hmd::kErrorNullArgument);
    EXPECT_EQ(Open(1), hmd::kErrorNotInitialised) << "a refused initialise leaves it uninitialised";
    EXPECT_EQ(Initialize(parameter_), 0u);
    EXPECT_EQ(Initialize(parameter_), hmd::kErrorAlreadyInitialised);
    EXPECT_EQ(Native<uint32_t(const void*)>("sceHmdInitialize315")(parameter_), hmd::kErrorAlreadyInitialised);

    // No device open: handle 0 is the current one.
    EXPECT_EQ(Close(0), 0u);
    EXPECT_EQ(Close(hmd::kHandle), hmd::kErrorInvalidHandle);
    // User 255, user -1 and type 1 are refused and leave the device closed, which is why the
    // Open(1) after them still succeeds.
    EXPECT_EQ(Open(255), hmd::kErrorInvalidArgument);
    EXPECT_EQ(Open(-1), hmd::kErrorInvalidArgument);
    EXPECT_EQ(Native<uint32_t(int32_t, int32_t, int32_t, const void*)>("sceHmdOpen")(1, 1, 0, nullptr),
              hmd::kErrorInvalidArgument);
    EXPECT_EQ(Open(1), hmd::kHandle);
    EXPECT_EQ(Open(1), hmd::kErrorAlreadyOpen);

    DeviceInformation info;
    // The non-zero fill shows that the zeros read from reserved were written by the native.
    std::memset(&info, 0x5a, sizeof(info));
    EXPECT_EQ(Native<uint32_t(DeviceInformation*)>("sceHmdGetDeviceInformation")(&info), 0u);
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.user, 1);
    EXPECT_EQ(info.reserved[0], 0);
    EXPECT_EQ(info.reserved[23], 0);
    // With a device open, 0 no longer stands for the current one and kHandle has to be passed.
    EXPECT_EQ(Close(0), hmd::kErrorInvalidHandle);
    EXPECT_EQ(Close(hmd::kHandle), 0u);
    EXPECT_EQ(Native<uint32_t(DeviceInformation*)>("sceHmdGetDeviceInformation")(&info), 0u);
    EXPECT_EQ(info.user, -1);

    // Terminate keeps an open device open.
    EXPECT_EQ(Open(2), hmd::kHandle);
    EXPECT_EQ(Native<uint32_t()>("sceHmdTerminate")(), 0u);
    EXPECT_EQ(Native<uint32_t()>("sceHmdTerminate")(), hmd::kErrorNotInitialised);
    // Without this call the next Open could not show the device state, as an uninitialised Open is
    // refused at the start of this test.
    EXPECT_EQ(Initialize(parameter_), 0u);
    EXPECT_EQ(Open(2), hmd::kErrorAlreadyOpen);
}

TEST_F(HmdTest, QueriesFollowTheSdkVersion) {
    auto* eye = Native<uint32_t(uint32_t, EyeOffset*, EyeOffset*)>("sceHmdGet2DEyeOffset");
    auto* inertial = Native<uint32_t(uint32_t, void*, int32_t)>("sceHmdGetInertialSensorData");
    auto* by_handle = Native<uint32_t(uint32_t, DeviceInformation*)>("sceHmdGetDeviceInformationByHandle");
    auto* field_of_view = Native<uint32_t(uint32_t, void*)>("sceHmdGetFieldOfView");
    EyeOffset left{}, right{};
    uint8_t data[64];
    EXPECT_EQ(eye(0, &left, &right), hmd::kErrorNotInitialised);
    EXPECT_EQ(inertial(0, data, 1), hmd::kErrorNotInitialised);
    ASSERT_EQ(Initialize(parameter_), 0u);
    ASSERT_EQ(Open(1), hmd::kHandle);

    duskrend_gpu_store_sdk_version(0x04000000);
    // Below 4.50 the eyes are placed symmetrically, 0.063 apart, while inertial data is answered
    // as not available rather than as a bad handle.
    EXPECT_EQ(eye(hmd::kHandle, &left, &right), 0u);
    EXPECT_FLOAT_EQ(left.offset_x, -0.0315f);
    EXPECT_FLOAT_EQ(right.offset_x, 0.0315f);
    EXPECT_EQ(left.offset_y, 0.0f);
    EXPECT_EQ(eye(hmd::kHandle, nullptr, &right), hmd::kErrorNullArgument);
    EXPECT_EQ(eye(0, &left, &right), hmd::kErrorInvalidHandle);
    EXPECT_EQ(inertial(hmd::kHandle, data, 1), hmd::kErrorNotAvailable);
    DeviceInformation info{};
    EXPECT_EQ(by_handle(hmd::kHandle, &info), 0u);
    EXPECT_EQ(info.user, 1);
    // The open device's handle is refused even at the lower version. The same handle with a null
    // buffer gives kErrorNullArgument, so the null check comes first.
    EXPECT_EQ(field_of_view(hmd::kHandle, data), hmd::kErrorInvalidHandle);
    EXPECT_EQ(field_of_view(hmd::kHandle, nullptr), hmd::kErrorNullArgument);

    // The version is read when the query runs, not when the library registered.
    duskrend_gpu_store_sdk_version(0x05000000);
    // At 0x05000000 these three queries answer kErrorInvalidHandle although the device is still
    // open and kHandle is unchanged; only the stored version differs.
    EXPECT_EQ(eye(hmd::kHandle, &left, &right), hmd::kErrorInvalidHandle);
    EXPECT_EQ(inertial(hmd::kHandle, data, 1), hmd::kErrorInvalidHandle);
    EXPECT_EQ(by_handle(hmd::kHandle, &info), hmd::kErrorInvalidHandle);

    EXPECT_EQ(Native<uint32_t(void*)>("sceHmdGetAssyError")(data), hmd::kErrorNotAvailable);
    EXPECT_EQ(Native<uint32_t(void*)>("sceHmdGetAssyError")(nullptr), hmd::kErrorNullArgument);
    int32_t status = 0;
    EXPECT_EQ(Native<uint32_t(int32_t*)>("sceHmdInternalGetDeviceStatus")(&status), 0u);
    EXPECT_EQ(status, 2);
}

TEST_F(HmdTest, AnswersWithoutInitialisation) {
    uint8_t data[8];
    EXPECT_EQ(Native<uint32_t(void*)>("sceHmdGetAssyError")(data), hmd::kErrorNotInitialised);
    EXPECT_EQ(Native<uint32_t()>("sceHmdReprojectionQueryOnionBuffSize")(), 0x810u);
    EXPECT_EQ(Native<uint32_t()>("sceHmdReprojectionQueryGarlicBuffSize")(), 0x100000u);
    EXPECT_EQ(Native<uint32_t()>("sceHmdReprojectionQueryOnionBuffAlign")(), 0x100u);
    EXPECT_EQ(Native<uint32_t()>("sceHmdInternalSetVRMode")(), 0u);
    EXPECT_EQ(Native<uint32_t()>("Func_B614F290B67FB59B")(), 0u);
    EXPECT_EQ(Native<uint32_t()>("sceHmdTerminate")(), hmd::kErrorNotInitialised);
}

// Result and status are read before sceHmdSetupDialogOpen and are already 1 and 3, so these
// answers do not wait for a dialog to be opened.
TEST_F(HmdTest, SetupDialog) {
    int32_t result = 0;
    auto* get_result = Native<uint32_t(int32_t*)>("sceHmdSetupDialogGetResult");
    EXPECT_EQ(get_result(&result), 0u);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(get_result(nullptr), Libraries::HmdSetupDialog::kErrorNullArgument);
    EXPECT_EQ(Native<int32_t()>("sceHmdSetupDialogGetStatus")(), 3);
    EXPECT_EQ(Native<int32_t()>("sceHmdSetupDialogUpdateStatus")(), 3);
    EXPECT_EQ(Native<int32_t()>("sceHmdSetupDialogOpen")(), 0);
}

// Runs the guest through RunDuskrend instead of calling natives from the fixture. Exit codes 201
// to 205 tell which group of calls failed.
TEST(HmdGuestRun, EveryImportBindsAndAnswers) {
    const RunResult run = RunDuskrend({HMD_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// Here the version comes from the image instead of a duskrend_gpu_store_sdk_version call in the
// test. Exit code 4 means the guest got the offsets and the not-available answer, 5 that both
// queries were refused; a mix of the two ends in 203.
TEST(HmdGuestRun, SdkVersionFromTheImageUnderCpuOnly) {
    const struct {
        const char* image;
        int exit_code;
    } cases[] = {{HMD_SDK4_GUEST_IMAGE, 4}, {HMD_SDK5_GUEST_IMAGE, 5}};
    for (const auto& c : cases) {
        const RunResult run = RunDuskrend({c.image, "--cpu-only", "--timeout", "20"});
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.image << "\n" << run.out << run.err;
    }
}

} // namespace
