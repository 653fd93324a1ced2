// The trap stub's bytes, checked by disassembling them with objdump.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/binder/trap_stub.h"
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"

using ::testing::ContainsRegex;

namespace {

// Writes one stub over a buffer of 0xAA bytes, checks that the rest after the code is zeroed, and
// lets objdump decode the code. The order matters: rdi is saved in rsi before edi takes the
// number, and the stub leaves through rax with a jump, so it pushes no return address.
TEST(TrapStub, DisassemblesToTheTrapSequence) {
    std::vector<uint8_t> stub(kTrapStubSize, 0xAA);
    write_trap_stub(stub.data(), 0x1234567, 0x0123456789ABCDEFull);
    for (size_t i = kTrapStubCodeSize; i < kTrapStubSize; ++i) {
        EXPECT_EQ(stub[i], 0) << "byte " << i;
    }
    stub.resize(kTrapStubCodeSize);
    TempFile file(stub);
    // A raw binary has no headers, so the architecture must be named and -D must ask for all bytes
    // to be decoded.
    const RunResult r = RunProgram("/usr/bin/objdump", {"-D", "-b", "binary", "-mi386:x86-64", file.path()}, {}, 20);
    ASSERT_EQ(r.exit_code, 0) << "objdump (binutils) is required for this test: " << r.err;
    // objdump prints seven bytes to a line, so the ten-byte movabs continues at f.
    EXPECT_THAT(r.out, ContainsRegex("0:\t48 89 fe +\tmov +%rdi,%rsi\n"
                                     " +3:\tbf 67 45 23 01 +\tmov +\\$0x1234567,%edi\n"
                                     " +8:\t48 b8 ef cd ab 89 67 +\tmovabs \\$0x123456789abcdef,%rax\n"
                                     " +f:\t45 23 01 *\n"
                                     " +12:\tff e0 +\tjmp +\\*%rax\n"));
}

} // namespace
