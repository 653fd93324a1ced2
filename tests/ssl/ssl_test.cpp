// libSceSsl through the symbol registry: registrations, NIDs, the three natives with
// behaviour of their own, the stub line, and a guest program that imports the library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/nid.h"
#include "core/libraries/ssl/ssl.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/export_nids.h"
#include "tests/support/run_duskrend.h"

namespace {

using Libraries::Ssl::CaCerts;

// "name NID" per export, as the Python script computes them.
std::map<std::string, std::string> PythonNids() {
    return ScriptExportNids(PYTHON3, EXPORT_NIDS_SCRIPT, SSL_EXPORTS_TABLE);
}

// Resets the registry on both sides of each test, so registration starts from an empty table and
// no entries leak into later tests.
class SslRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        hle_registry_reset_for_testing();
        Libraries::Ssl::RegisterLib(nullptr);
    }
    void TearDown() override { hle_registry_reset_for_testing(); }

    // Turns the export name into its NID and looks that up, as imports are keyed by NID. The cast
    // checks nothing: the caller must spell the native's exact signature and test for null before
    // calling.
    template <typename Function>
    Function* ByName(const char* name) {
        return reinterpret_cast<Function*>(hle_registry_lookup(nid_for_export_name(name).c_str()));
    }
};

TEST_F(SslRegistryTest, EveryExportRegisteredUnderItsNid) {
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 208u);
    const std::map<std::string, std::string> python = PythonNids();
    // Stops here if the script gave nothing, since python.at below throws for a missing name. As
    // map keys are unique, 208 entries also show that no two exports share a name.
    ASSERT_EQ(python.size(), 208u) << "the Python check did not run";
    // Registration must keep table order: entry i of the registry is compared with entry i of the
    // export table.
    for (size_t i = 0; i < 208; ++i) {
        const HleSymbol* symbol = hle_registry_symbol(i);
        const Libraries::Ssl::Export& entry = Libraries::Ssl::ExportAt(i);
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->library, "libSceSsl");
        EXPECT_EQ(symbol->module, "libSceSsl");
        EXPECT_EQ(symbol->nid, python.at(entry.name)) << entry.name;
        EXPECT_EQ(symbol->function, entry.function) << entry.name;
    }
    // The unnamed exports keep their own NIDs; the first and last named ones bracket the list.
    EXPECT_EQ(hle_registry_symbol(206)->nid, "IuduYLwFh9c");
    EXPECT_EQ(hle_registry_symbol(207)->nid, "KPh5GncdOcc");
    EXPECT_STREQ(Libraries::Ssl::ExportAt(0).name, "CA_MGMT_allocCertDistinguishedName");
    // Named exports fill 0 to 205, and the two unnamed ones bring the count to 208.
    EXPECT_STREQ(Libraries::Ssl::ExportAt(205).name, "VLONG_freeVlongQueue");
}

TEST_F(SslRegistryTest, ContextsCountUpAndTermChangesNothing) {
    auto* init = ByName<int32_t(uint64_t)>("sceSslInit");
    auto* term = ByName<int32_t(int32_t)>("sceSslTerm");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(term, nullptr);
    const int32_t first = init(0x40000);
    // Expects the process's first context; the other sceSslInit calls here run in a death-test
    // child or the guest.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(term(first), 0);
    // A different pool size and a terminated context still give the next number: 1, then 2.
    EXPECT_EQ(init(7), first + 1);
}

TEST_F(SslRegistryTest, CaCertsEmptiedAndNullLeftAlone) {
    auto* get = ByName<int32_t(int32_t, CaCerts*)>("sceSslGetCaCerts");
    ASSERT_NE(get, nullptr);
    CaCerts certs;
    // The non-zero fill proves that the zeros checked below were written by the call.
    std::memset(&certs, 0xab, sizeof(certs));
    EXPECT_EQ(get(1, &certs), 0);
    EXPECT_EQ(certs.words[0], 0u);
    EXPECT_EQ(certs.words[1], 0u);
    EXPECT_EQ(certs.words[2], 0u);
    EXPECT_EQ(get(1, nullptr), 0);
}

TEST_F(SslRegistryTest, StubsAnswerZero) {
    for (const char* name : {"SSL_connect", "CERT_STORE_createStore", "sceSslRecv", "Func_28F8791A771D39C7"}) {
        auto* stub = ByName<int32_t()>(name);
        ASSERT_NE(stub, nullptr) << name;
        EXPECT_EQ(stub(), 0) << name;
    }
}

// The stub line goes to standard error when "Lib.Ssl" logs at error, and only then.
void CallStubsAndExit() {
    // The fixture is not used here, so the child registers the library itself.
    Libraries::Ssl::RegisterLib(nullptr);
    reinterpret_cast<int32_t (*)()>(hle_registry_lookup(nid_for_export_name("SSL_connect").c_str()))();
    reinterpret_cast<int32_t (*)(uint64_t)>(hle_registry_lookup(nid_for_export_name("sceSslInit").c_str()))(4096);
    std::exit(0);
}

TEST(SslStubLine, WrittenOnlyAtErrorLevel) {
    // The threadsafe style starts the test binary anew for each child, which inherits the variable
    // set just before and reads its log filter afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("DUSKREND_GPU_LOG", "Lib.Ssl:error", 1);
    EXPECT_EXIT(CallStubsAndExit(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("GPU [Lib.Ssl] <Error> ssl.cpp:"),
                                 ::testing::HasSubstr(" SSL_connect: (STUBBED) called\n"),
                                 ::testing::HasSubstr(" sceSslInit: (DUMMY) called poolSize = 4096\n")));
    setenv("DUSKREND_GPU_LOG", "Lib.Ssl:critical", 1);
    // Critical ranks above error, so neither line may appear, though both natives still run and
    // the child exits with 0.
    EXPECT_EXIT(CallStubsAndExit(), ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("Lib.Ssl")));
    unsetenv("DUSKREND_GPU_LOG");
}

TEST(SslGuestRun, EveryImportBindsAndAnswers) {
    // The guest's exit code tells which check failed, for example 203 when a stub did not answer
    // 0.
    const RunResult run = RunDuskrend({SSL_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

} // namespace
