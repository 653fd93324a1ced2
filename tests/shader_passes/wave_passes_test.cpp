// Barrier placement between shared-memory phases and the 64-lane rebuild of ballots, lane
// reads and lower-lane masks, over hand-linked programs structured as the sequence does.
#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/block_flow_graph.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/passes/wave_passes.h"
#include "shader_recompiler/pass_sequence.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/support/gpu_log_capture.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::ScalarReg;

// A hand-linked program taken as far as the barrier pass sees it: structured, then in SSA.
struct Structured {
    Structured(size_t count, std::initializer_list<std::pair<size_t, size_t>> edges)
        : p(count, edges) {}

    void Finish() {
        p.Finish();
        cfg = BuildBlockFlowGraph(flow_pool, p.program);
        StructureControlFlow(p.program, p.pools, *cfg);
        Optimization::SsaRewritePass(p.program);
    }
    IR::IREmitter At(size_t index) {
        return p.At(index);
    }

    BuiltProgram p;
    FlowBlockPool flow_pool{64};
    std::unique_ptr<ControlFlowGraph> cfg;
};

// The shared accesses and barriers of each block that has any, in block-list order:
// "[W B R B]" for a write, a barrier, a read and a barrier.
std::string Phases(const IR::Program& program) {
    std::string text;
    for (const IR::Block* block : program.blocks) {
        std::string tokens;
        for (const IR::Inst& inst : *block) {
            const char* token = nullptr;
            switch (inst.GetOpcode()) {
            case Opcode::LoadSharedU32:
                token = "R";
                break;
            case Opcode::WriteSharedU32:
                token = "W";
                break;
            case Opcode::SharedAtomicIAdd32:
                token = (inst.Flags() & 1) != 0 ? "G" : "A";
                break;
            case Opcode::Barrier:
                token = "B";
                break;
            case Opcode::SubgroupBarrier:
                token = "S";
                break;
            default:
                break;
            }
            if (token) {
                tokens += tokens.empty() ? token : std::string(" ") + token;
            }
        }
        if (!tokens.empty()) {
            text += (text.empty() ? "[" : " [") + tokens + "]";
        }
    }
    return text;
}

RuntimeInfo ComputeRuntime(uint32_t shared_bytes, std::array<uint32_t, 3> size) {
    RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
    runtime.cs_info.shared_memory_size = shared_bytes;
    runtime.cs_info.workgroup_size = size;
    return runtime;
}

// One block: write, read, and an epilogue that the barrier before the end stays in front of.
void StraightExchange(Structured& s) {
    auto e = s.At(0);
    e.WriteShared(32, e.GetUserData(ScalarReg{0}), e.Imm32(0u));
    e.WriteShared(32, e.LoadShared(32, false, e.Imm32(4u)), e.Imm32(8u));
    // A global-data-share atomic is no access of the workgroup's memory.
    e.SharedAtomicIAdd(e.Imm32(0u), e.Imm32(1u), true);
    e.Epilogue();
}

// 0 -> 1 (then) -> 2 (merge); the if's condition compares what `source` reads with 0.
void ExchangeInIfOn(Structured& s, const std::function<IR::U32(IR::IREmitter&)>& source) {
    auto e0 = s.At(0);
    e0.WriteShared(32, e0.GetUserData(ScalarReg{0}), e0.Imm32(0u));
    const IR::U32 value = source(e0);
    e0.ConditionRef(e0.IEqual(value, e0.Imm32(0u)));
    auto e1 = s.At(1);
    e1.WriteShared(32, e1.LoadShared(32, false, e1.Imm32(4u)), e1.Imm32(8u));
    auto e2 = s.At(2);
    e2.WriteShared(32, e2.LoadShared(32, false, e2.Imm32(8u)), e2.Imm32(12u));
    e2.Epilogue();
}

// The if's condition reads `component` of the local id.
void ExchangeInIf(Structured& s, uint32_t component) {
    ExchangeInIfOn(s, [component](IR::IREmitter& e) {
        return e.GetAttributeU32(Attribute::LocalInvocationId, component);
    });
}

// The if's condition is a value read from a buffer, which can differ from lane to lane.
void ExchangeInIfOnLoadedValue(Structured& s) {
    ExchangeInIfOn(s, [](IR::IREmitter& e) {
        const IR::Value sharp =
            e.CompositeConstruct(e.Imm32(0u), e.Imm32(0u), e.Imm32(0u), e.Imm32(0u));
        const IR::Value address = e.CompositeConstruct(e.Imm32(0u), e.Imm32(0u), e.Imm32(0u));
        return IR::U32{e.LoadBufferU32(1, sharp, address, {})};
    });
}

// 0 -> 1 (loop body, left when the local id x reaches the counter) -> 2.
void ExchangeInDivergentLoop(Structured& s) {
    auto e0 = s.At(0);
    e0.SetScalarReg(ScalarReg{0}, e0.Imm32(0u));
    auto e1 = s.At(1);
    const IR::U32 count = e1.IAdd(e1.GetScalarReg(ScalarReg{0}), e1.Imm32(1u));
    e1.SetScalarReg(ScalarReg{0}, count);
    e1.WriteShared(32, e1.LoadShared(32, false, e1.Imm32(4u)), e1.Imm32(8u));
    const IR::U32 id = e1.GetAttributeU32(Attribute::LocalInvocationId, 0);
    e1.ConditionRef(e1.ILessThan(count, id, false));
    auto e2 = s.At(2);
    e2.WriteShared(32, e2.LoadShared(32, false, e2.Imm32(8u)), e2.Imm32(12u));
    e2.Epilogue();
}

struct BarrierCase {
    const char* name;
    size_t blocks;
    std::initializer_list<std::pair<size_t, size_t>> edges;
    std::function<void(Structured&)> build;
    RuntimeInfo runtime;
    bool needs_workgroup_barriers;
    const char* phases;
};

TEST(SharedMemoryBarrierPass, PlacesBarriersBetweenPhases) {
    const BarrierCase kCases[] = {
        {"64 invocations, flag set: a barrier between phases and before the end", 1, {},
         StraightExchange, ComputeRuntime(64, {64, 1, 1}), true, "[W B R B W B G]"},
        {"128 invocations: subgroup barriers", 1, {}, StraightExchange,
         ComputeRuntime(64, {128, 1, 1}), true, "[W S R S W S G]"},
        {"64 invocations without the flag: subgroup barriers", 1, {}, StraightExchange,
         ComputeRuntime(64, {8, 8, 1}), false, "[W S R S W S G]"},
        {"no shared memory: unchanged", 1, {}, StraightExchange, ComputeRuntime(0, {64, 1, 1}),
         true, "[W R W G]"},
        {"pixel stage: unchanged", 1, {}, StraightExchange,
         RuntimeInfo{SwStage::Fragment, HwStage::Pixel}, true, "[W R W G]"},
        {"if on x: nothing inside, one barrier at the merge's start", 3, {{0, 1}, {0, 2}, {1, 2}},
         [](Structured& s) { ExchangeInIf(s, 0); }, ComputeRuntime(64, {64, 1, 1}), true,
         "[W B] [R W] [B R B W B]"},
        {"if on y of size 1: uniform, scanned inside", 3, {{0, 1}, {0, 2}, {1, 2}},
         [](Structured& s) { ExchangeInIf(s, 1); }, ComputeRuntime(64, {64, 1, 1}), true,
         "[W B] [R B W B] [R B W B]"},
        {"if on x with subgroup barriers: every block scanned", 3, {{0, 1}, {0, 2}, {1, 2}},
         [](Structured& s) { ExchangeInIf(s, 0); }, ComputeRuntime(64, {64, 2, 1}), true,
         "[W S] [R S W S] [R S W S]"},
        {"loop left on x: nothing inside, one barrier at the loop's merge", 3,
         {{0, 1}, {1, 1}, {1, 2}}, ExchangeInDivergentLoop, ComputeRuntime(64, {64, 1, 1}), true,
         "[R W] [B R B W B]"},
    };
    for (const BarrierCase& c : kCases) {
        Structured s(c.blocks, c.edges);
        if (c.runtime.hw_stage != HwStage::Compute) {
            s.p.info.hw_stage = c.runtime.hw_stage;
            s.p.info.sw_stage = c.runtime.sw_stage;
        }
        c.build(s);
        s.Finish();
        Profile profile;
        profile.needs_workgroup_barriers = c.needs_workgroup_barriers;
        Optimization::SharedMemoryBarrierPass(s.p.program, c.runtime, profile);
        EXPECT_EQ(Phases(s.p.program), c.phases) << c.name;
    }
}

// A host subgroup narrower than the 64-lane wave (lavapipe's 8 lanes, any vendor) splits the
// wave: its exchanges need workgroup barriers without the vendor flag, placed only where every
// invocation arrives. A workgroup within one host subgroup keeps the subgroup barriers.
TEST(SharedMemoryBarrierPass, NarrowHostSubgroupsGetWorkgroupBarriers) {
    struct Case {
        const char* name;
        size_t blocks;
        std::initializer_list<std::pair<size_t, size_t>> edges;
        std::function<void(Structured&)> build;
        std::array<uint32_t, 3> size;
        uint32_t lanes;
        const char* phases;
    };
    const std::initializer_list<std::pair<size_t, size_t>> if_edges{{0, 1}, {0, 2}, {1, 2}};
    const Case kCases[] = {
        {"64 invocations, 8 lanes", 1, {}, StraightExchange, {64, 1, 1}, 8, "[W B R B W B G]"},
        {"64 invocations, 32 lanes", 1, {}, StraightExchange, {64, 1, 1}, 32, "[W B R B W B G]"},
        {"128 invocations, 16 lanes", 1, {}, StraightExchange, {128, 1, 1}, 16,
         "[W B R B W B G]"},
        {"48 invocations, 4 lanes", 1, {}, StraightExchange, {48, 1, 1}, 4, "[W B R B W B G]"},
        {"64 invocations, 64 lanes", 1, {}, StraightExchange, {64, 1, 1}, 64, "[W S R S W S G]"},
        {"8 invocations, 8 lanes", 1, {}, StraightExchange, {8, 1, 1}, 8, "[W S R S W S G]"},
        {"if on x, 8 lanes: barrier at the merge", 3, if_edges,
         [](Structured& s) { ExchangeInIf(s, 0); }, {64, 1, 1}, 8, "[W B] [R W] [B R B W B]"},
        {"if on a loaded value: barrier at the merge", 3, if_edges, ExchangeInIfOnLoadedValue,
         {64, 1, 1}, 8, "[W B] [R W] [B R B W B]"},
    };
    for (const Case& c : kCases) {
        Structured s(c.blocks, c.edges);
        c.build(s);
        s.Finish();
        Profile profile;
        profile.subgroup_size = c.lanes;
        Optimization::SharedMemoryBarrierPass(s.p.program, ComputeRuntime(64, c.size), profile);
        EXPECT_EQ(Phases(s.p.program), c.phases) << c.name;
    }
}

// The closing barrier goes right after the block's last access (the global-data-share atomic
// is none), and after a final store where the block ends in one.
TEST(SharedMemoryBarrierPass, BarrierPositionsWithinTheBlock) {
    Structured s(1, {});
    StraightExchange(s);
    s.Finish();
    Profile profile;
    profile.needs_workgroup_barriers = true;
    Optimization::SharedMemoryBarrierPass(s.p.program, ComputeRuntime(64, {64, 1, 1}), profile);
    const IR::Block& block = *s.p.program.blocks.front();
    auto last = std::prev(block.end());
    ASSERT_EQ(last->GetOpcode(), Opcode::Epilogue);
    ASSERT_EQ(std::prev(last)->GetOpcode(), Opcode::SharedAtomicIAdd32);
    EXPECT_EQ(std::prev(last, 2)->GetOpcode(), Opcode::Barrier);
    EXPECT_EQ(std::prev(last, 3)->GetOpcode(), Opcode::WriteSharedU32);
    Structured ends_in_store(1, {});
    auto e = ends_in_store.At(0);
    e.WriteShared(32, e.LoadShared(32, false, e.Imm32(4u)), e.Imm32(8u));
    ends_in_store.Finish();
    Optimization::SharedMemoryBarrierPass(ends_in_store.p.program, ComputeRuntime(64, {64, 1, 1}),
                                          profile);
    EXPECT_EQ(Phases(ends_in_store.p.program), "[R B W B]");
    EXPECT_EQ(ends_in_store.p.program.blocks.front()->Instructions().back().GetOpcode(),
              Opcode::Barrier);
}

// Programs for the wave64 lowering: each names the instruction the case looks at.
struct WaveProgram {
    Structured s;
    IR::Inst* subject = nullptr;
    WaveProgram(size_t count, std::initializer_list<std::pair<size_t, size_t>> edges)
        : s(count, edges) {}
};

enum class Shape { IfOnLocalId, IfOnUserData, Loop };

// A ballot whose halves are stored, in block `at` of 0 -> 1 -> 2 where 0 may skip 1 (an if)
// or 1 may repeat itself (a loop).
void BallotIn(WaveProgram& w, size_t at, Shape shape) {
    auto e0 = w.s.At(0);
    auto e1 = w.s.At(1);
    if (shape == Shape::Loop) {
        e1.ConditionRef(e1.IEqual(e1.GetUserData(ScalarReg{5}), e1.Imm32(0u)));
    } else {
        const IR::U32 source = shape == Shape::IfOnLocalId
                                   ? e0.GetAttributeU32(Attribute::LocalInvocationId, 0)
                                   : e0.GetUserData(ScalarReg{4});
        e0.ConditionRef(e0.IEqual(source, e0.Imm32(3u)));
    }
    auto e = w.s.At(at);
    const IR::U64 mask = e.Ballot(e.IEqual(e.GetUserData(ScalarReg{0}), e.Imm32(1u)));
    w.subject = mask.InstPtr();
    const IR::Value halves = e.UnpackUint2x32(mask);
    e.WriteShared(32, IR::U32{e.CompositeExtract(halves, 0)}, e.Imm32(0u));
    e.WriteShared(32, IR::U32{e.CompositeExtract(halves, 1)}, e.Imm32(4u));
    w.s.At(2).Epilogue();
}

constexpr std::initializer_list<std::pair<size_t, size_t>> kIfEdges{{0, 1}, {0, 2}, {1, 2}};
constexpr std::initializer_list<std::pair<size_t, size_t>> kLoopEdges{{0, 1}, {1, 1}, {1, 2}};

size_t Count(const IR::Program& program, Opcode op) {
    return CountOpcode(program, op);
}

// Local invocation index as an immediate, then folding: the addresses the lowering computes
// for that invocation.
void FoldForInvocation(IR::Program& program, uint32_t index) {
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::GetAttributeU32 &&
                inst.Arg(0).Attribute() == Attribute::LocalInvocationIndex) {
                inst.ReplaceUsesWith(IR::Value{index});
            }
        }
    }
    Optimization::ConstantPropagationPass(program.post_order_blocks);
}

std::vector<uint32_t> LoadAddresses(const IR::Program& program, Opcode op) {
    std::vector<uint32_t> addresses;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                addresses.push_back(inst.Arg(0).IsImmediate() ? inst.Arg(0).U32() : ~0u);
            }
        }
    }
    return addresses;
}

Profile WithSubgroups(uint32_t lanes) {
    Profile profile;
    profile.subgroup_size = lanes;
    return profile;
}

TEST(LowerWave64, UniformBallotBecomesTwoSlotsOfSharedMemory) {
    WaveProgram w(3, kIfEdges);
    BallotIn(w, 0, Shape::IfOnLocalId);
    w.s.Finish();
    const TestSupport::GpuLogCapture capture{"info"};
    Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(100, {64, 1, 1}),
                                        WithSubgroups(32));
    EXPECT_EQ(w.s.p.info.extra_shared_memory, 12u) << "scratch base 104, two slots, minus 100";
    EXPECT_EQ(w.subject->GetOpcode(), Opcode::Void);
    EXPECT_EQ(Count(w.s.p.program, Opcode::Barrier), 2u);
    const auto lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Lowering Ballot instruction for wave64");
    EXPECT_EQ(lines[0].level, GpuLogLevel::Info);
    // Host subgroup 1 (invocations 32..63) writes base + 4; both read the wave's 8-byte unit.
    FoldForInvocation(w.s.p.program, 40);
    EXPECT_EQ(LoadAddresses(w.s.p.program, Opcode::WriteSharedU32).front(), 108u);
    EXPECT_EQ(LoadAddresses(w.s.p.program, Opcode::LoadSharedU64),
              std::vector<uint32_t>{108u});
}

TEST(LowerWave64, LeavesWholeWavesAndSmallWorkgroupsAlone) {
    struct Case {
        const char* name;
        uint32_t lanes;
        std::array<uint32_t, 3> size;
        HwStage stage;
    };
    const Case kCases[] = {
        {"64-lane subgroups", 64, {64, 1, 1}, HwStage::Compute},
        {"32 invocations in one 32-lane subgroup", 32, {32, 1, 1}, HwStage::Compute},
        {"8 invocations in one 8-lane subgroup", 8, {4, 2, 1}, HwStage::Compute},
        {"no device subgroup size", 0, {64, 1, 1}, HwStage::Compute},
        {"not a compute stage", 32, {64, 1, 1}, HwStage::Pixel},
    };
    for (const Case& c : kCases) {
        WaveProgram w(3, kIfEdges);
        w.s.p.info.hw_stage = c.stage;
        BallotIn(w, 0, Shape::IfOnLocalId);
        auto e = w.s.At(2);
        e.WriteShared(32, e.GetAttributeU32(Attribute::SubgroupLtMask, 0), e.Imm32(8u));
        w.s.Finish();
        Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(100, c.size),
                                            WithSubgroups(c.lanes));
        EXPECT_EQ(w.subject->GetOpcode(), Opcode::Ballot) << c.name;
        EXPECT_EQ(w.s.p.info.extra_shared_memory, 0u) << c.name;
        EXPECT_EQ(Count(w.s.p.program, Opcode::Barrier), 0u) << c.name;
    }
}

TEST(LowerWave64, BallotsOutsideUniformFlowAreLoggedAndLeft) {
    struct Case {
        const char* name;
        size_t at;
        Shape shape;
        bool lowered;
    };
    const Case kCases[] = {
        {"inside an if on the local id", 1, Shape::IfOnLocalId, false},
        {"after the if's end", 2, Shape::IfOnLocalId, true},
        {"inside an if on user data", 1, Shape::IfOnUserData, true},
        {"inside a loop", 1, Shape::Loop, false},
        {"after a loop", 2, Shape::Loop, true},
    };
    for (const Case& c : kCases) {
        WaveProgram w(3, c.shape == Shape::Loop ? kLoopEdges : kIfEdges);
        BallotIn(w, c.at, c.shape);
        w.s.Finish();
        const TestSupport::GpuLogCapture capture{"warning"};
        Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(0, {64, 1, 1}),
                                            WithSubgroups(32));
        const auto lines = TestSupport::GpuLogCapture::Take();
        EXPECT_EQ(w.subject->GetOpcode(), c.lowered ? Opcode::Void : Opcode::Ballot) << c.name;
        if (c.lowered) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].message, "Ballot instruction in non uniform control flow");
            EXPECT_EQ(lines[0].level, GpuLogLevel::Warning);
        }
    }
}

// ReadLane(v, 40) seen from host subgroup 3 (invocations 96..127, wave 1): the lane is in the
// wave's second slot, base + 8 + 4.
TEST(LowerWave64, ConstantLaneReadComesFromTheSubgroupHoldingTheLane) {
    struct Case {
        uint32_t lanes;
        uint32_t index;
        uint32_t written;
        uint32_t read;
    };
    const Case kCases[] = {
        {32, 100, 104 + 12, 104 + 8 + 4},
        {32, 5, 104, 104 + 4},
        // Eight lanes: eight slots per wave, lane 40 in the wave's slot 5.
        {8, 100, 104 + 12 * 4, 104 + 32 + 5 * 4},
        {8, 5, 104, 104 + 5 * 4},
    };
    for (const Case& c : kCases) {
        WaveProgram w(1, {});
        auto e = w.s.At(0);
        const IR::U32 lane = e.ReadLane(e.GetUserData(ScalarReg{0}), e.Imm32(40u));
        w.subject = lane.InstPtr();
        e.WriteShared(32, lane, e.Imm32(0u));
        w.s.Finish();
        Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(100, {128, 1, 1}),
                                            WithSubgroups(c.lanes));
        EXPECT_EQ(w.subject->GetOpcode(), Opcode::Void);
        EXPECT_EQ(w.s.p.info.extra_shared_memory, 104u + 128u / c.lanes * 4u - 100u);
        FoldForInvocation(w.s.p.program, c.index);
        const std::vector<uint32_t> writes = LoadAddresses(w.s.p.program, Opcode::WriteSharedU32);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0], c.written) << c.lanes << " lanes, invocation " << c.index;
        EXPECT_EQ(LoadAddresses(w.s.p.program, Opcode::LoadSharedU32),
                  std::vector<uint32_t>{c.read})
            << c.lanes << " lanes, invocation " << c.index;
        // The host read takes the lane within the host subgroup.
        bool host_read = false;
        for (const IR::Inst& inst : *w.s.p.program.blocks.front()) {
            if (inst.GetOpcode() == Opcode::ReadLane) {
                host_read = true;
                EXPECT_EQ(inst.Arg(1), IR::Value{40u & (c.lanes - 1)});
            }
        }
        EXPECT_TRUE(host_read);
    }
}

// One invocation as the evaluator below sees it: its index, the workgroup's shared memory
// (32-bit words by byte address) and the host ballot its subgroup would produce.
struct Invocation {
    uint32_t index = 0;
    const std::map<uint32_t, uint32_t>* memory = nullptr;
    uint64_t host_ballot = 0;
    const std::array<uint32_t, 16>* user_data = nullptr;
};

// The integer operations the lowering emits, evaluated for one invocation (folding does not
// take 64-bit shifts or memory). A two-word vector is kept as {x, y}.
std::array<uint64_t, 2> Evaluate(const IR::Value& value, const Invocation& at) {
    if (value.IsImmediate()) {
        return {value.Type() == IR::Type::U64 ? value.U64() : value.U32(), 0};
    }
    const IR::Inst& inst = *value.InstPtr();
    const auto arg = [&](size_t i) { return Evaluate(inst.Arg(i), at)[0]; };
    const auto word = [&](uint64_t address) -> uint64_t {
        const auto it = at.memory ? at.memory->find(static_cast<uint32_t>(address))
                                  : std::map<uint32_t, uint32_t>::const_iterator{};
        if (!at.memory || it == at.memory->end()) {
            ADD_FAILURE() << "read of unwritten shared word " << address;
            return 0xDEADBEEF;
        }
        return it->second;
    };
    switch (inst.GetOpcode()) {
    case Opcode::GetAttributeU32:
        EXPECT_EQ(inst.Arg(0).Attribute(), Attribute::LocalInvocationIndex);
        return {at.index, 0};
    case Opcode::Ballot:
        return {at.host_ballot, 0};
    case Opcode::IAdd32:
        return {(arg(0) + arg(1)) & 0xFFFFFFFFu, 0};
    case Opcode::BitwiseAnd32:
        return {arg(0) & arg(1), 0};
    case Opcode::BitwiseOr32:
        return {arg(0) | arg(1), 0};
    case Opcode::ShiftLeftLogical32:
        return {(arg(0) << arg(1)) & 0xFFFFFFFFu, 0};
    case Opcode::ShiftRightLogical32:
        return {arg(0) >> arg(1), 0};
    case Opcode::ShiftLeftLogical64:
        return {arg(0) << arg(1), 0};
    case Opcode::ISub64:
        return {arg(0) - arg(1), 0};
    case Opcode::SLessThan32:
    case Opcode::ULessThan32:
        return {arg(0) < arg(1) ? 1u : 0u, 0};
    case Opcode::SelectU32:
    case Opcode::SelectU1:
        return {arg(0) ? arg(1) : arg(2), 0};
    case Opcode::IEqual32:
        return {arg(0) == arg(1) ? 1u : 0u, 0};
    case Opcode::INotEqual32:
        return {arg(0) != arg(1) ? 1u : 0u, 0};
    case Opcode::FindILsb32:
        return {arg(0) == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::countr_zero(arg(0))), 0};
    case Opcode::GetUserData:
        // User data register r holds the test's mask halves and lane values: see below.
        return {at.user_data ? (*at.user_data)[static_cast<uint32_t>(inst.Arg(0).ScalarReg())]
                             : 0,
                0};
    case Opcode::UMin32:
        return {std::min(arg(0), arg(1)), 0};

    case Opcode::UnpackUint2x32:
        return {arg(0) & 0xFFFFFFFFu, arg(0) >> 32};
    case Opcode::PackUint2x32: {
        const auto v = Evaluate(inst.Arg(0), at);
        return {v[0] | (v[1] << 32), 0};
    }
    case Opcode::CompositeConstructU32x2:
        return {arg(0), arg(1)};
    case Opcode::CompositeExtractU32x2:
        return {Evaluate(inst.Arg(0), at)[inst.Arg(1).U32()], 0};
    case Opcode::LoadSharedU32:
        return {word(arg(0)), 0};
    case Opcode::LoadSharedU64: {
        // Addressed in 8-byte units, as the backend declares 64-bit shared memory.
        const uint64_t unit = arg(0) & ~uint64_t{7};
        return {word(unit) | (word(unit + 4) << 32), 0};
    }
    default:
        ADD_FAILURE() << "no evaluation of " << IR::NameOf(inst.GetOpcode());
        return {};
    }
}

// Every invocation of the workgroup writes its host subgroup's ballot into its slot, then
// reads its wave's mask back: the 64-lane wave's ballot, with no bit for a lane the workgroup
// does not have.
TEST(LowerWave64, BallotGivesTheWholeWavesMaskForEverySubgroupSize) {
    struct Case {
        uint32_t lanes;
        uint32_t workgroup;
    };
    const Case kCases[] = {{32, 64}, {32, 128}, {32, 96}, {16, 64}, {8, 64},
                           {8, 128}, {8, 48},   {4, 72}, {8, 9}};
    // Set for about half the invocations, in no pattern of the subgroup sizes.
    const auto predicate = [](uint32_t index) { return (index * 37 + index / 5) % 3 != 0; };
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("{} lanes, {} invocations", c.lanes, c.workgroup));
        WaveProgram w(1, {});
        auto e = w.s.At(0);
        const IR::U64 ballot = e.Ballot(e.IEqual(e.GetUserData(ScalarReg{0}), e.Imm32(1u)));
        const IR::Value halves = e.UnpackUint2x32(ballot);
        w.s.Finish();
        Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(100, {c.workgroup, 1, 1}),
                                            WithSubgroups(c.lanes));
        const uint32_t scratch_end = 100 + w.s.p.info.extra_shared_memory;
        const IR::Inst* store = nullptr;
        for (const IR::Inst& inst : *w.s.p.program.blocks.front()) {
            store = inst.GetOpcode() == Opcode::WriteSharedU32 ? &inst : store;
        }
        ASSERT_NE(store, nullptr);
        std::map<uint32_t, uint32_t> memory;
        const auto host_ballot = [&](uint32_t index) {
            uint64_t bits = 0;
            const uint32_t first = index / c.lanes * c.lanes;
            for (uint32_t j = first; j < std::min(first + c.lanes, c.workgroup); ++j) {
                bits |= predicate(j) ? uint64_t{1} << (j - first) : 0;
            }
            return bits;
        };
        for (uint32_t i = 0; i < c.workgroup; ++i) {
            const Invocation at{i, nullptr, host_ballot(i)};
            const uint64_t address = Evaluate(store->Arg(0), at)[0];
            EXPECT_GE(address, 104u);
            EXPECT_LE(address + 4, scratch_end);
            memory[static_cast<uint32_t>(address)] =
                static_cast<uint32_t>(Evaluate(store->Arg(1), at)[0]);
        }
        for (uint32_t i = 0; i < c.workgroup; ++i) {
            uint64_t expected = 0;
            const uint32_t wave = i / 64 * 64;
            for (uint32_t j = wave; j < std::min(wave + 64, c.workgroup); ++j) {
                expected |= predicate(j) ? uint64_t{1} << (j - wave) : 0;
            }
            const Invocation at{i, &memory, host_ballot(i)};
            EXPECT_EQ(Evaluate(halves.InstPtr()->Arg(0), at)[0], expected) << "invocation " << i;
        }
    }
}

// The lower-lanes mask of invocation 70 is lane 6 of wave 1: (1 << 6) - 1 = 63 low, 0 high;
// invocation 127 has 63 lanes below it.
TEST(LowerWave64, LowerLanesMaskCountsWithinTheWave) {
    struct Case {
        uint32_t index;
        uint32_t half;
        uint64_t mask;
    };
    const Case kCases[] = {{70, 0, 63}, {70, 1, 0}, {127, 0, 0xFFFFFFFF}, {127, 1, 0x7FFFFFFF},
                           {32, 0, 0xFFFFFFFF}, {32, 1, 0}, {64, 0, 0}};
    for (const Case& c : kCases) {
        for (const uint32_t lanes : {32u, 8u}) {
            WaveProgram w(1, {});
            auto e = w.s.At(0);
            e.WriteShared(32, e.GetAttributeU32(Attribute::SubgroupLtMask, c.half), e.Imm32(0u));
            w.s.Finish();
            Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(0, {128, 1, 1}),
                                                WithSubgroups(lanes));
            for (const IR::Inst& inst : *w.s.p.program.blocks.front()) {
                if (inst.GetOpcode() == Opcode::WriteSharedU32) {
                    EXPECT_EQ(Evaluate(inst.Arg(1), Invocation{c.index})[0], c.mask)
                        << lanes << " lanes, invocation " << c.index << ", half " << c.half;
                }
            }
            EXPECT_EQ(Count(w.s.p.program, Opcode::WriteSharedU32), 1u);
        }
    }
}

// The per-lane rewrites, evaluated for invocations of a 128-invocation group on 8-lane and
// 32-lane hosts: each names or tests the lane by its place in the 64-lane wave. User data
// 0 and 1 are a mask's halves, 2 the lane a write names, 3 the value it writes.
TEST(LowerWave64, LaneNumbersAndMaskBitsAreTheWaves) {
    std::array<uint32_t, 16> user_data{};
    user_data[0] = 0x00000000;
    user_data[1] = 0x00000200; // lane 41 only
    user_data[2] = 64 + 40;    // the lane select's low six bits: lane 40
    user_data[3] = 777;
    const uint32_t kOld = 5;
    for (const uint32_t lanes : {8u, 32u}) {
        WaveProgram w(1, {});
        auto e = w.s.At(0);
        const IR::U64 mask = e.PackUint2x32(e.CompositeConstruct(e.GetUserData(ScalarReg{0}),
                                                                 e.GetUserData(ScalarReg{1})));
        const IR::U32 written =
            e.WriteLane(e.Imm32(kOld), e.GetUserData(ScalarReg{3}), e.GetUserData(ScalarReg{2}));
        const IR::U1 bit = e.InverseBallot(mask);
        const IR::U32 first = e.BallotFindLsb(mask);
        const IR::U32 none = e.BallotFindLsb(e.Imm64(uint64_t{0}));
        e.WriteShared(32, written, e.Imm32(0u));
        e.WriteShared(32, IR::U32{e.Select(bit, e.Imm32(1u), e.Imm32(0u))}, e.Imm32(4u));
        e.WriteShared(32, first, e.Imm32(8u));
        e.WriteShared(32, none, e.Imm32(12u));
        w.s.Finish();
        Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(0, {128, 1, 1}),
                                            WithSubgroups(lanes));
        EXPECT_EQ(Count(w.s.p.program, Opcode::WriteLane), 0u);
        EXPECT_EQ(Count(w.s.p.program, Opcode::InverseBallot), 0u);
        EXPECT_EQ(Count(w.s.p.program, Opcode::BallotFindLsb), 0u);
        EXPECT_EQ(Count(w.s.p.program, Opcode::Barrier), 0u) << "no exchange for lane numbers";
        EXPECT_EQ(w.s.p.info.extra_shared_memory, 0u);
        std::vector<const IR::Inst*> stores;
        for (const IR::Inst& inst : *w.s.p.program.blocks.front()) {
            if (inst.GetOpcode() == Opcode::WriteSharedU32) {
                stores.push_back(&inst);
            }
        }
        ASSERT_EQ(stores.size(), 4u);
        // Invocation 104 is lane 40 of wave 1; 41 and 105 are lane 41; 8 and 9 are lanes 0
        // and 1 of their host subgroup on an 8-lane host.
        for (const uint32_t index : {0u, 1u, 8u, 9u, 40u, 41u, 104u, 105u, 127u}) {
            SCOPED_TRACE(fmt::format("{} lanes, invocation {}", lanes, index));
            const Invocation at{index, nullptr, 0, &user_data};
            const uint32_t lane = index % 64;
            EXPECT_EQ(Evaluate(stores[0]->Arg(1), at)[0], lane == 40 ? 777u : kOld);
            EXPECT_EQ(Evaluate(stores[1]->Arg(1), at)[0], lane == 41 ? 1u : 0u);
            EXPECT_EQ(Evaluate(stores[2]->Arg(1), at)[0], 41u);
            EXPECT_EQ(Evaluate(stores[3]->Arg(1), at)[0], 0xFFFFFFFFu);
        }
    }
}

// A ballot read whole by anything (here a bit count, as S_BCNT1 of EXEC reads it) is the
// wave's; one only read back lane by lane is left to the lane.
TEST(LowerWave64, BallotsReadWholeAreLowered) {
    WaveProgram w(1, {});
    auto e = w.s.At(0);
    const IR::U1 predicate = e.IEqual(e.GetUserData(ScalarReg{0}), e.Imm32(1u));
    const IR::U64 counted = e.Ballot(predicate);
    e.WriteShared(32, e.BitCount(counted), e.Imm32(0u));
    const IR::U64 per_lane = e.Ballot(predicate);
    e.WriteShared(32, IR::U32{e.Select(e.InverseBallot(per_lane), e.Imm32(1u), e.Imm32(0u))},
                  e.Imm32(4u));
    w.s.Finish();
    Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(0, {64, 1, 1}),
                                        WithSubgroups(8));
    EXPECT_EQ(counted.InstPtr()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(per_lane.InstPtr()->GetOpcode(), Opcode::Ballot);
    EXPECT_EQ(w.s.p.info.extra_shared_memory, 64u / 8u * 4u);
}

// A lane named by a value (an SGPR, EXEC's first lane) is read from the host subgroup that
// holds it, for every invocation of two waves.
TEST(LowerWave64, LaneNamedByAValueComesFromItsSubgroup) {
    for (const uint32_t lanes : {4u, 8u, 16u, 32u}) {
        for (const uint32_t named : {0u, 9u, 41u, 63u}) {
            SCOPED_TRACE(fmt::format("{} lanes, lane {}", lanes, named));
            WaveProgram w(1, {});
            auto e = w.s.At(0);
            const IR::U32 value = e.ReadLane(e.GetUserData(ScalarReg{1}), e.GetUserData(ScalarReg{0}));
            e.WriteShared(32, value, e.Imm32(0u));
            w.s.Finish();
            Optimization::LowerWave64BallotPass(w.s.p.program, ComputeRuntime(0, {128, 1, 1}),
                                                WithSubgroups(lanes));
            EXPECT_EQ(Count(w.s.p.program, Opcode::Barrier), 2u);
            std::vector<const IR::Inst*> stores;
            const IR::Inst* host_read = nullptr;
            for (const IR::Inst& inst : *w.s.p.program.blocks.front()) {
                stores.push_back(inst.GetOpcode() == Opcode::WriteSharedU32 ? &inst : nullptr);
                host_read = inst.GetOpcode() == Opcode::ReadLane ? &inst : host_read;
            }
            std::erase(stores, nullptr);
            ASSERT_EQ(stores.size(), 2u);
            ASSERT_NE(host_read, nullptr);
            std::array<uint32_t, 16> user_data{};
            user_data[0] = named;
            // Each host subgroup's read: the value of the invocation at that place in it.
            std::map<uint32_t, uint32_t> memory;
            for (uint32_t i = 0; i < 128; ++i) {
                const Invocation at{i, nullptr, 0, &user_data};
                const uint32_t place = static_cast<uint32_t>(Evaluate(host_read->Arg(1), at)[0]);
                ASSERT_LT(place, lanes);
                const uint32_t holder = i / lanes * lanes + place;
                memory[static_cast<uint32_t>(Evaluate(stores[0]->Arg(0), at)[0])] = 1000 + holder;
            }
            const IR::Value loaded = stores[1]->Arg(1);
            for (uint32_t i = 0; i < 128; ++i) {
                const Invocation at{i, &memory, 0, &user_data};
                EXPECT_EQ(Evaluate(loaded, at)[0], 1000 + i / 64 * 64 + named)
                    << "invocation " << i;
            }
        }
    }
}

// Unbalanced lists: an EndIf that closes no open If stops; a Repeat that closes no open Loop
// leaves no block uniform.
TEST(FindUniformBlocks, ListsThatDoNotNest) {
    IR::ObjectPool<IR::Inst> inst_pool;
    IR::ObjectPool<IR::Block> block_pool;
    IR::Block* const a = block_pool.Create(inst_pool);
    IR::Block* const merge = block_pool.Create(inst_pool);
    IR::AbstractSyntaxList list(3);
    list[0].type = IR::AbstractSyntaxNode::Type::Block;
    list[0].data.block = a;
    list[1].type = IR::AbstractSyntaxNode::Type::Repeat;
    list[1].data.repeat.merge = merge;
    list[2].type = IR::AbstractSyntaxNode::Type::Block;
    list[2].data.block = merge;
    EXPECT_TRUE(Optimization::FindUniformBlocks(list).empty());
    list[1].type = IR::AbstractSyntaxNode::Type::Block;
    list[1].data.block = merge;
    EXPECT_EQ(Optimization::FindUniformBlocks(list).size(), 3u);
    list[1].type = IR::AbstractSyntaxNode::Type::EndIf;
    list[1].data.end_if.merge = merge;
    EXPECT_DEATH(Optimization::FindUniformBlocks(list), "EndIf does not close the innermost If");
}

} // namespace
} // namespace Shader::Test
