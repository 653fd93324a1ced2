// What the indirect draw and dispatch entries decide before recording: whether each may queue,
// the synchronous-dispatch mode as the device-fault report sees it, and the binary-info search
// over mapped guest memory only.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/rasterizer/fake_binding_services.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/device/vk_device_fault.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dispatch.h"

namespace {

using Regs = AmdGpu::Liverpool::Regs;

// Plain register numbers for registers the queueing table writes by index; the others it touches
// are named through AmdGpu::Reg.
constexpr uint32_t kPrimitiveType = 0xC242;
constexpr uint32_t kDbRenderOverride = 0xA003;
constexpr uint32_t kDbZReadBase = 0xA012;
constexpr uint32_t kDbZWriteBase = 0xA014;

// Each row is turned into register values and a mask, then all three predicates are asked about
// that same state. The rows thereby show how far a condition reaches: mask bit 37 stops all three,
// bit 40 only the direct dispatch, bit 46 both indirect entries, while the MODE and primitive rows
// stop nothing but the draw.
TEST(DrawPipeQueueing, PredicateTable) {
    struct Row {
        const char* name;
        bool pipe = true;
        bool markers = false;
        uint64_t mask = 0;
        uint32_t mode = 1;
        uint32_t primitive = 4;
        bool depth_copy = false;
        // These have no default value, so a row that leaves one out silently expects false.
        bool draw_indirect, dispatch_direct, dispatch_indirect;
    };
    const std::vector<Row> rows{
        {.name = "usable pipe, normal draw", .draw_indirect = true, .dispatch_direct = true,
         .dispatch_indirect = true},
        {.name = "no pipe", .pipe = false, .draw_indirect = false, .dispatch_direct = false,
         .dispatch_indirect = false},
        {.name = "markers on", .markers = true, .draw_indirect = false, .dispatch_direct = false,
         .dispatch_indirect = false},
        {.name = "bit 37", .mask = 1ull << 37, .draw_indirect = false, .dispatch_direct = false,
         .dispatch_indirect = false},
        {.name = "bit 40: direct dispatches only", .mask = 1ull << 40, .draw_indirect = true,
         .dispatch_direct = false, .dispatch_indirect = true},
        {.name = "bit 46: indirect work only", .mask = 1ull << 46, .draw_indirect = false,
         .dispatch_direct = true, .dispatch_indirect = false},
        {.name = "MODE 2 (eliminate fast clear) never", .mode = 2, .draw_indirect = false,
         .dispatch_direct = true, .dispatch_indirect = true},
        {.name = "MODE 3", .mode = 3, .draw_indirect = false, .dispatch_direct = true,
         .dispatch_indirect = true},
        {.name = "MODE 5", .mode = 5, .draw_indirect = false, .dispatch_direct = true,
         .dispatch_indirect = true},
        {.name = "MODE 4", .mode = 4, .draw_indirect = true, .dispatch_direct = true,
         .dispatch_indirect = true},
        {.name = "primitive type 0", .primitive = 0, .draw_indirect = false,
         .dispatch_direct = true, .dispatch_indirect = true},
        {.name = "depth-stencil copy in MODE 0", .mode = 0, .depth_copy = true,
         .draw_indirect = false, .dispatch_direct = true, .dispatch_indirect = true},
        {.name = "depth-stencil copy in MODE 1", .mode = 1, .depth_copy = true,
         .draw_indirect = true, .dispatch_direct = true, .dispatch_indirect = true},
        {.name = "MODE 0 without a copy", .mode = 0, .draw_indirect = true,
         .dispatch_direct = true, .dispatch_indirect = true},
    };
    const auto regs = std::make_unique<Regs>();
    for (const Row& row : rows) {
        // One register file serves all rows. Without the clear, the depth copy set up by earlier
        // rows would still be there for "MODE 0 without a copy", which expects the draw to queue.
        // MODE is written from bit 4 up, so mode 2 becomes 0x20.
        regs->reg_array.fill(0);
        (*regs)[AmdGpu::Reg::CB_COLOR_CONTROL] = row.mode << 4;
        (*regs)[kPrimitiveType] = row.primitive;
        // A depth-stencil copy is recognised from registers alone: two override bits, a depth read
        // base (0x100) that differs from the write base (0x200), and a nonzero DB_Z_INFO. The rows
        // pair it with MODE 0, where it keeps the draw from queueing, and MODE 1, where it does
        // not.
        if (row.depth_copy) {
            (*regs)[kDbRenderOverride] = (1u << 27) | (1u << 29);
            (*regs)[kDbZReadBase] = 0x100;
            (*regs)[kDbZWriteBase] = 0x200;
            (*regs)[AmdGpu::Reg::DB_Z_INFO] = 1;
        }
        // The mask goes in here and again into each predicate, so a row pins the combined answer
        // and not which of the two steps refused.
        const bool usable = Vulkan::DrawPipeUsable(row.pipe, row.markers, row.mask);
        EXPECT_EQ(Vulkan::MayQueueDrawIndirect(*regs, usable, row.mask), row.draw_indirect)
            << row.name;
        EXPECT_EQ(Vulkan::MayQueueDispatchDirect(usable, row.mask), row.dispatch_direct)
            << row.name;
        EXPECT_EQ(Vulkan::MayQueueDispatchIndirect(usable, row.mask), row.dispatch_indirect)
            << row.name;
    }
}

// The device-fault report as a lost device would print it, with a driver that has no report.
std::string FaultReport() {
    // A default-constructed loader holds null function pointers, so the report finds no fault
    // query to call and ends with its line about the absent extension.
    const vk::detail::DispatchLoaderDynamic no_driver;
    // gtest allows one stdout capture at a time, so a caller must not already be capturing when it
    // asks for a report.
    testing::internal::CaptureStdout();
    Vulkan::ReportDeviceFault({vk::Device{}, vk::Queue{}, vk::Queue{}, false, false}, no_driver);
    return testing::internal::GetCapturedStdout();
}

// Group sizes against a device of 1024 x 1024 x 64 threads, 1024 in all.
TEST(DispatchGroupSize, FitsTable) {
    struct Row {
        const char* name;
        std::array<uint32_t, 3> threads;
        bool fits;
    };
    // Limits are inclusive, and each axis is checked as well as the product: 32 x 32 x 1 is
    // exactly 1024 and fits, 64 x 32 x 1 is 2048 and fails with each axis in range, and 1 x 1 x 65
    // has a small product but passes the z limit of 64.
    const std::vector<Row> rows{
        {"64 x 1 x 1", {64, 1, 1}, true},
        {"the whole invocation limit", {32, 32, 1}, true},
        {"0 in x", {0, 1, 1}, false},
        {"0 in z", {64, 1, 0}, false},
        {"only the low 16 bits count: 0x10040 is 64", {0x10040, 1, 1}, true},
        {"0x10000 is 0", {0x10000, 1, 1}, false},
        {"over the invocation limit in the product", {64, 32, 1}, false},
        {"over the z limit alone", {1, 1, 65}, false},
        {"all ones: 65535 each, the product past 32 bits", {~0u, ~0u, ~0u}, false},
    };
    const std::array<uint32_t, 3> max_size{1024, 1024, 64};
    for (const Row& row : rows) {
        // Both arrays go in as bare pointers, so each must hold three entries in x, y, z order.
        EXPECT_EQ(Vulkan::GroupSizeFits(row.threads.data(), max_size.data(), 1024), row.fits)
            << row.name;
    }
}

TEST(SyncDispatch, AFaultWhileWaitingNamesTheShader) {
    // Null is what getenv returns for an unset variable, so unset means off.
    EXPECT_FALSE(Vulkan::SyncDispatchFrom(nullptr));
    EXPECT_FALSE(Vulkan::SyncDispatchFrom("0"));
    EXPECT_FALSE(Vulkan::SyncDispatchFrom(""));
    EXPECT_TRUE(Vulkan::SyncDispatchFrom("1"));
    EXPECT_TRUE(Vulkan::SyncDispatchFrom("1yes"));

    // SyncDispatchWith is told the mode as an argument but the report is not, so the variable has
    // to be set before the first FaultReport.
    setenv("DUSKREND_SYNC_DISPATCH", "1", 1);
    const std::string no_report = "GPU fault: the driver has no VK_EXT_device_fault report\n";
    std::vector<std::string> during;
    // The callback stands in for the wait on the GPU. Taking the report inside it catches the
    // moment when the shader address is on record.
    Vulkan::SyncDispatchWith(0xC0FFEE00, true, [&] { during.push_back(FaultReport()); });
    // This must be an ASSERT, since during[0] is read next.
    ASSERT_EQ(during.size(), 1u) << "the mode submits and waits once per dispatch";
    EXPECT_EQ(during[0], "GPU fault: during the dispatch of compute shader 0xc0ffee00 "
                         "(DUSKREND_SYNC_DISPATCH)\n" +
                             no_report);
    // After the wait, a fault lies outside every dispatch.
    EXPECT_EQ(FaultReport(),
              "GPU fault: outside every dispatch: in a draw or a copy (DUSKREND_SYNC_DISPATCH)\n" +
                  no_report);
    // Off: nothing waits.
    Vulkan::SyncDispatchWith(0xC0FFEE00, false, [&] { during.push_back("waited"); });
    // The count is still 1, so the callback did not run with the mode off.
    EXPECT_EQ(during.size(), 1u);
    // The environment belongs to the whole process, so the variable is removed before later tests
    // run.
    unsetenv("DUSKREND_SYNC_DISPATCH");
}

// Fixture with a zeroed register file and a fake guest memory of 0x20000 bytes at 0x100000, so
// mapped addresses run from 0x100000 up to, not including, 0x120000.
class BinaryInfoSearch : public testing::Test {
public:
    BinaryInfoSearch() : regs(std::make_unique<Regs>()) {
        regs->reg_array.fill(0);
        services.arena_base = 0x100000;
        services.arena = std::vector<uint8_t>(0x20000);
    }
    // The register pair holds the address without its low 8 bits: 0x100100 is stored as 0x1001 and
    // 0. Programs must therefore be 256-byte aligned, or the search starts at a lower address than
    // the one given.
    void SetProgram(uint64_t address, bool vertex) {
        const uint32_t lo = vertex ? AmdGpu::Reg::SPI_SHADER_PGM_LO_VS
                                   : AmdGpu::Reg::SPI_SHADER_PGM_LO_PS;
        (*regs)[lo] = static_cast<uint32_t>(address >> 8);
        (*regs)[lo + 1] = static_cast<uint32_t>(address >> 40);
    }
    // There is no bounds check; the whole range must lie inside the arena.
    void Write(uint64_t address, const void* data, size_t size) {
        std::memcpy(services.arena.data() + (address - services.arena_base), data, size);
    }
    // A block needs 24 bytes: the 7-character signature without its terminator at offset 0 and the
    // hash at offset 16. A signature at 0x11FFF0 thus has its hash starting exactly at the end of
    // the arena, 0x120000.
    void WriteBlock(uint64_t address, uint64_t hash) {
        Write(address, "OrbShdr", 7);
        Write(address + 16, &hash, 8);
    }

    std::unique_ptr<Regs> regs;
    BindingFakes::FakeBindingServices services;
};

TEST_F(BinaryInfoSearch, Table) {
    // Aligned to 256 bytes and low in the arena, so that even the block at offset 0x10000 is still
    // mapped. That row can then only fail through the scan limit.
    constexpr uint64_t kProgram = 0x100100;
    struct Case {
        const char* name;
        uint64_t program;
        bool vertex;
        std::function<void(BinaryInfoSearch&)> write;
        // 0 stands for no block found.
        uint64_t hash;
        // A program without a findable block logs one error; a program address of 0 logs none.
        size_t errors;
    };
    const std::vector<Case> cases{
        {"the header's literal points at the block", kProgram, true,
         [](BinaryInfoSearch& t) {
             // The second dword locates the block: 5 leads to dword 12, that is (5 + 1) * 2, or
             // byte 48.
             const uint32_t header[2] = {0xBEEB03FF, 5};
             t.Write(kProgram, header, 8);
             t.WriteBlock(kProgram + 12 * 4, 0x1111);
             // A block the scan would meet first is not looked at.
             t.WriteBlock(kProgram + 8, 0x2222);
         },
         0x1111, 0},
        {"without the header the block is searched dword by dword", kProgram, false,
         [](BinaryInfoSearch& t) { t.WriteBlock(kProgram + 0x400, 0x3333); }, 0x3333, 0},
        {"a header pointing elsewhere falls back to the scan", kProgram, true,
         [](BinaryInfoSearch& t) {
             // By the same arithmetic this literal points 0x80000002 dwords ahead, more than 8 GiB
             // past the program and far outside the arena.
             const uint32_t header[2] = {0xBEEB03FF, 0x40000000};
             t.Write(kProgram, header, 8);
             t.WriteBlock(kProgram + 0x20, 0x4444);
         },
         0x4444, 0},
        {"the last offset scanned, 0xFFFC", kProgram, true,
         [](BinaryInfoSearch& t) { t.WriteBlock(kProgram + 0xFFFC, 0x5555); }, 0x5555, 0},
        {"not at an offset that is no multiple of 4", kProgram, true,
         [](BinaryInfoSearch& t) { t.WriteBlock(kProgram + 0x402, 0x6666); }, 0, 1},
        {"beyond 64 KiB the block is not found", kProgram, true,
         [](BinaryInfoSearch& t) { t.WriteBlock(kProgram + 0x10000, 0x7777); }, 0, 1},
        {"a program near the end of mapped memory is scanned up to that end", 0x11FF00, true,
         [](BinaryInfoSearch& t) { t.WriteBlock(0x11FF80, 0x8888); }, 0x8888, 0},
        {"a block cut by the end of mapped memory", 0x11FF00, true,
         [](BinaryInfoSearch& t) { t.Write(0x11FFF0, "OrbShdr", 7); }, 0, 1},
        {"a program in unmapped memory", 0x400000, false, [](BinaryInfoSearch&) {}, 0, 1},
        {"no program", 0, true, [](BinaryInfoSearch&) {}, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh capture for each row keeps the error count below to that row alone.
        TestSupport::GpuLogCapture log{"error"};
        // Memory and registers are shared by all rows and must be cleared before the row writes
        // its own. Otherwise the 0x2222 block left at offset 8 by the first row would be met
        // before the one at 0x400 in the second.
        std::fill(services.arena.begin(), services.arena.end(), 0);
        regs->reg_array.fill(0);
        SetProgram(c.program, c.vertex);
        c.write(*this);
        EXPECT_EQ(Vulkan::SearchBinaryInfo(*regs, c.vertex, services), c.hash) << c.name;
        EXPECT_EQ(log.Take().size(), c.errors) << c.name;
        // Only whole mapped ranges were read.
        EXPECT_THAT(services.CallsStarting("obtain"), testing::IsEmpty()) << c.name;
    }
}

} // namespace
