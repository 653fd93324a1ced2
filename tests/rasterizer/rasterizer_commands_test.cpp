// The rasterizer's recorded draw, dispatch and binding commands through a logging dispatcher:
// what each one issues, in which order, from the values it captured.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer/command_log.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"

namespace commands_test {
namespace {

namespace C = Vulkan::RasterizerCommands;
using CommandLog::Fake;

// One row of the issue table. run plays a single command through a recorder, and issued is the
// whole list of log lines it has to leave, in order. An empty issued list demands that the command
// issued nothing at all.
struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> issued;
};

// The lambda captures the command by value, so a row can run long after the temporary it was made
// from is gone. What a command was given as a pointer, such as buffers.data(), still has to
// outlive the call, which is why those arrays are declared before the table.
template <typename Command>
std::function<void()> Issue(Command command) {
    return [command] { CommandLog::Recorder{}(command); };
}

TEST(RasterizerCommands, IssueTable) {
    // The log prints handles as decimal numbers, so 0x10 shows up as 16, 0x20 as 32, 0x30 as 48
    // and 0x40 as 64. The values all differ, which makes a swapped pipeline or buffer visible in
    // the expected text.
    const vk::Pipeline pipeline = Fake<vk::Pipeline>(0x10);
    const vk::Pipeline companion = Fake<vk::Pipeline>(0x20);
    const vk::Buffer args = Fake<vk::Buffer>(0x30);
    const vk::Buffer count = Fake<vk::Buffer>(0x40);
    const std::array<vk::Buffer, 2> buffers{Fake<vk::Buffer>(0x50), Fake<vk::Buffer>(0x60)};
    const std::array<vk::DeviceSize, 2> offsets{16, 32};
    // Sizes, offsets and strides differ per binding so that mixed-up arrays fail: "80+16:256/12"
    // is buffer 0x50 at offset 16 with size 256 and stride 12. The second stride is 0 to show that
    // a zero is passed on too.
    const std::array<vk::DeviceSize, 2> sizes{256, 512};
    const std::array<vk::DeviceSize, 2> strides{12, 0};
    const std::array<vk::VertexInputBindingDescription2EXT, 1> bindings{
        vk::VertexInputBindingDescription2EXT{.binding = 0, .stride = 12, .divisor = 1}};
    const std::array<vk::VertexInputAttributeDescription2EXT, 2> attributes{
        vk::VertexInputAttributeDescription2EXT{.location = 0, .offset = 0},
        vk::VertexInputAttributeDescription2EXT{.location = 1, .offset = 8}};

    // The indirect rows list pipeline, companion, indexed, count buffer, argument buffer, its
    // offset, the count offset, the draw count and the stride. With (count, args, 8, 4, 7, 16) the
    // log reads "48 8 64 4 7 16": arguments at 48+8, count at 64+4, at most 7 draws, 16 bytes
    // apart.
    const std::vector<Case> cases{
        {"a draw binds its pipeline and draws",
         Issue(C::Draw{false, 3, 2, 5, 1, pipeline, {}}),
         {"bind graphics 16", "draw 3 2 5 1"}},
        {"an indexed draw passes first index 0 and the first value as vertex offset",
         Issue(C::Draw{true, 6, 1, 100, 0, pipeline, {}}),
         {"bind graphics 16", "draw indexed 6 1 0 100 0"}},
        {"a companion pipeline draws the same draw a second time",
         Issue(C::Draw{true, 6, 1, 4, 2, pipeline, companion}),
         {"bind graphics 16", "draw indexed 6 1 0 4 2", "bind graphics 32",
          "draw indexed 6 1 0 4 2"}},
        {"an indirect draw without a pipeline does nothing at all",
         Issue(C::DrawIndirect{{}, companion, true, count, args, 0, 0, 4, 20}),
         {}},
        {"indirect, not indexed, no count buffer",
         Issue(C::DrawIndirect{pipeline, {}, false, {}, args, 64, 0, 3, 16}),
         {"bind graphics 16", "draw indirect 48 64 3 16"}},
        {"indirect, indexed, no count buffer",
         Issue(C::DrawIndirect{pipeline, {}, true, {}, args, 64, 0, 3, 20}),
         {"bind graphics 16", "draw indexed indirect 48 64 3 20"}},
        {"indirect with a count buffer: the captured draw count is the maximum",
         Issue(C::DrawIndirect{pipeline, {}, false, count, args, 8, 4, 7, 16}),
         {"bind graphics 16", "draw indirect count 48 8 64 4 7 16"}},
        {"indexed indirect with a count buffer and a companion",
         Issue(C::DrawIndirect{pipeline, companion, true, count, args, 8, 4, 7, 20}),
         {"bind graphics 16", "draw indexed indirect count 48 8 64 4 7 20", "bind graphics 32",
          "draw indexed indirect count 48 8 64 4 7 20"}},
        {"a dispatch without full barriers",
         Issue(C::DispatchGroups{pipeline, 4, 2, 1, false}),
         {"bind compute 16", "dispatch 4 2 1"}},
        {"full barriers bracket a dispatch",
         Issue(C::DispatchGroups{pipeline, 4, 2, 1, true}),
         {"barrier", "bind compute 16", "dispatch 4 2 1", "barrier"}},
        {"full barriers bracket an indirect dispatch",
         Issue(C::DispatchIndirect{pipeline, args, 12, true}),
         {"barrier", "bind compute 16", "dispatch indirect 48 12", "barrier"}},
        {"an indirect dispatch without full barriers",
         Issue(C::DispatchIndirect{pipeline, args, 12, false}),
         {"bind compute 16", "dispatch indirect 48 12"}},
        {"vertex input",
         Issue(C::SetVertexInput{bindings.data(), 1, attributes.data(), 2}),
         {"vertex input 1 2 b0:12 a0:0 a1:8"}},
        {"vertex buffers from binding 0",
         Issue(C::BindVertexBuffers{2, buffers.data(), offsets.data()}),
         {"vertex buffers 0 2 80+16 96+32"}},
        {"vertex buffers with sizes and strides",
         Issue(C::BindVertexBuffersWithStrides{2, buffers.data(), offsets.data(), sizes.data(),
                                             strides.data()}),
         {"vertex buffers2 0 2 80+16:256/12 96+32:512/0"}},
        {"index buffer",
         Issue(C::BindIndexBuffer{args, 24, vk::IndexType::eUint16}),
         {"index buffer 48 24 0"}},
    };
    for (const Case& c : cases) {
        // The log is shared by all rows, so it is emptied before each one; otherwise the lines of
        // earlier commands would be compared as well.
        CommandLog::Calls().clear();
        c.run();
        // Comparing whole lists checks order, number and values together, so an extra bind or
        // barrier fails a row just as a missing one does.
        EXPECT_EQ(CommandLog::Calls(), c.issued) << c.name;
    }
}

// Here the dispatches leave out their last field, so it takes its default from the environment
// switch, while the table above sets it by hand. Draws issued under the same switch must come out
// without barriers.
TEST(RasterizerCommands, FullBarrierSwitchBracketsDispatchesOnly) {
    // The threadsafe style starts the test binary again for the child and runs only this test up
    // to the exit statement, so no earlier test has made the process read the switch.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The switch is read once per process: a fresh one with it on.
    const auto child = [] {
        // Set before the first dispatch command is built, because a value read before this point
        // would hold for the rest of the process.
        setenv("DUSKREND_FULL_BARRIERS", "1", 1);
        const vk::Pipeline pipeline = Fake<vk::Pipeline>(1);
        const vk::Buffer args = Fake<vk::Buffer>(2);
        CommandLog::Calls().clear();
        CommandLog::Recorder{}(C::Draw{false, 3, 1, 0, 0, pipeline, {}});
        CommandLog::Recorder{}(C::DrawIndirect{pipeline, {}, false, {}, args, 0, 0, 1, 16});
        CommandLog::Recorder{}(C::DispatchGroups{pipeline, 1, 1, 1});
        CommandLog::Recorder{}(C::DispatchIndirect{pipeline, args, 0});
        const std::vector<std::string> expected{
            "bind graphics 1", "draw 3 1 0 0",   "bind graphics 1", "draw indirect 2 0 1 16",
            "barrier",         "bind compute 1", "dispatch 1 1 1",  "barrier",
            "barrier",         "bind compute 1", "dispatch indirect 2 0", "barrier"};
        // Failed expectations in the child would not reach the parent, so the result travels as
        // the exit code: 7 for a match, 1 for a mismatch. _Exit skips destructors and exit
        // handlers, which leaves nothing to alter that code.
        std::_Exit(CommandLog::Calls() == expected ? 7 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace commands_test
