// The per-stage program lookup on lavapipe: programs placed in the runtime's guest memory with
// their binary information, compiled by the recompiler (scalar compute shaders assembled by
// llvm-mc) or the test-only stand-in, their permutations, failures and the workers' lookups.
#include <atomic>
#include <cstring>
#include <functional>
#include <bit>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/pipeline_cache/stand_in_recompiler.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace PipelineCacheTest {
namespace {

using Shader::HwStage;
using Vulkan::StageHash;
using Vulkan::StageLookupResult;

constexpr uint32_t kComputeSlot = 5;
constexpr uint32_t kEndProgram[] = {0xBF810000}; // s_endpgm

// Returns the .bin file's contents as 32-bit words. A missing file gives an empty vector, which
// the caller must check, and a trailing partial word is left out.
std::vector<uint32_t> AssembledProgram(const char* name) {
    std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Compares whole messages, so the trailing space in the expected "Compiling cs shader" text
// matters: it tells a first compilation from the line that ends in "(permutation)".
bool Logged(const std::vector<TestSupport::GpuLogLine>& lines, const std::string& text) {
    for (const TestSupport::GpuLogLine& line : lines) {
        if (line.message == text) {
            return true;
        }
    }
    return false;
}

class ProgramLookup : public VulkanTest::LavapipeTest {
protected:
    // The arena is mapped first, then each object is built after those it refers to. The registers
    // and user data start at zero, so a test sees only the state it sets itself.
    void SetUpOnLavapipe() override {
        arena.Map();
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        user_data.fill(0);
    }
    // The cache goes first because it was built on the scheduler and the instance. The check for
    // unexpected validation messages comes last to include those from destruction.
    void TearDownOnLavapipe() override {
        cache.reset();
        scheduler.reset();
        instance.reset();
        arena.Unmap();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // The program placed at `offset`, found through its binary information as a dispatch does.
    Shader::ShaderParams Place(uint64_t offset, std::span<const uint32_t> code, uint64_t hash) {
        // The parameters keep a pointer to the fixture's user data rather than a copy, so a test
        // can change `user_data` later and use the same parameters again.
        arena.PlaceProgram(offset, code, hash);
        const std::optional<Vulkan::BinaryInfo> binary = cache->FindBinaryInfo(arena.At(offset));
        // A function that returns a value cannot use ASSERT, so a missing binary is only recorded
        // here and the fields below fall back to an empty program with hash 0.
        EXPECT_TRUE(binary.has_value());
        Shader::ShaderParams params;
        params.user_data = user_data.data();
        params.code = {arena.Arena(offset), binary ? binary->length_words : 0};
        params.hash = binary ? binary->hash : 0;
        return params;
    }
    // Looks up as the GPU thread does, unless a context with a lookup state is passed, which makes
    // it a worker's lookup. The bindings start from zero on each call and are then dropped; tests
    // that need them call GetProgram themselves.
    StageLookupResult Lookup(const Shader::ShaderParams& params,
                             Vulkan::GraphicsKeyContext* context = nullptr) {
        Shader::Backend::Bindings bindings{};
        return cache->GetProgram(context ? *context : cache->GetKeyContext(), HwStage::Compute,
                                 kComputeSlot, params, bindings);
    }
    void UseStandIn() { cache->SetModuleTranslator(stand_in.Translator()); }

    VulkanTest::ValidationWatch watch;
    GuestArena arena;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::unique_ptr<Vulkan::PipelineCache> cache;
    std::array<uint32_t, 16> user_data{};
    StandInRecompiler stand_in;
};

TEST_F(ProgramLookup, AssembledComputeShadersCompileThroughTheRecompiler) {
    // The recompiler's words are checked before they become a module.
    std::vector<std::vector<uint32_t>> emitted;
    // Wraps the real recompiler and keeps its words for the validator. The lambda returns by
    // value, so the cache gets a copy and `emitted` retains its own.
    cache->SetModuleTranslator([&](std::span<const uint32_t> code, Shader::Info& info,
                                   const Shader::RuntimeInfo& runtime_info,
                                   const Shader::Profile& profile,
                                   Shader::Backend::Bindings bindings) {
        Shader::IR::Pools pools;
        emitted.push_back(
            Vulkan::RecompileModule(pools, code, info, runtime_info, profile, bindings));
        return emitted.back();
    });
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t hash;
    };
    const Case cases[] = {{"cs_user_data_sum", 0x1000, 0xC5000001},
                          {"cs_branch", 0x3000, 0xC5000002}};
    for (const Case& c : cases) {
        const std::vector<uint32_t> code = AssembledProgram(c.name);
        ASSERT_FALSE(code.empty()) << c.name;
        const Shader::ShaderParams params = Place(c.offset, code, c.hash);
        // The length comes from the binary information placed with the program, so this shows that
        // it covers exactly the words of the file.
        ASSERT_EQ(params.code.size(), code.size()) << c.name;
        TestSupport::GpuLogCapture capture("Render.Vulkan:info");
        // GetProgram is called directly because the advanced bindings are checked below: user data
        // takes one slot per bit set in the mask, so a mask of 0b1011 would give 3.
        Shader::Backend::Bindings bindings{};
        const StageLookupResult result = cache->GetProgram(
            cache->GetKeyContext(), HwStage::Compute, kComputeSlot, params, bindings);
        ASSERT_NE(result.info, nullptr) << c.name;
        EXPECT_TRUE(result.module) << c.name;
        EXPECT_EQ(result.stage_hash, StageHash(c.hash, 0)) << c.name;
        EXPECT_EQ(result.info->pgm_hash, c.hash);
        EXPECT_EQ(result.info->pgm_base, arena.At(c.offset));
        EXPECT_EQ(bindings.user_data, static_cast<uint32_t>(std::popcount(result.info->ud_mask)));
        EXPECT_TRUE(Logged(capture.Take(), fmt::format("Compiling cs shader {:#x} ", c.hash)))
            << c.name;
        ASSERT_FALSE(emitted.empty());
        // Checks the words just emitted for this program against the Vulkan 1.3 rules, apart from
        // the driver having accepted the module.
        EXPECT_TRUE(SpirvTestTools::SpirvValid(emitted.back(), "vulkan1.3")) << c.name;
        // The same dispatch again finds permutation 0 without compiling.
        const uint64_t compiled = cache->CompiledModules();
        const StageLookupResult again = Lookup(params);
        EXPECT_EQ(again.module, result.module);
        EXPECT_EQ(again.stage_hash, result.stage_hash);
        EXPECT_EQ(cache->CompiledModules(), compiled);
    }
    // One module for each of the two programs; the repeated lookups added none.
    EXPECT_EQ(cache->CompiledModules(), 2u);
}

TEST_F(ProgramLookup, BufferPropertiesChoosePermutations) {
    UseStandIn();
    constexpr uint64_t kHash = 0xABC0001;
    // The arguments are base, stride and size. This first descriptor, with stride 16, is the one
    // permutation 0 is compiled for.
    stand_in.AddProgram(kHash, BufferSharp(0x10000, 16, 64));
    const Shader::ShaderParams params = Place(0x1000, kEndProgram, kHash);

    TestSupport::GpuLogCapture capture("Render.Vulkan:info");
    const StageLookupResult first = Lookup(params);
    ASSERT_NE(first.info, nullptr);
    EXPECT_EQ(first.stage_hash, StageHash(kHash, 0));
    EXPECT_TRUE(Logged(capture.Take(), fmt::format("Compiling cs shader {:#x} ", kHash)));

    struct Step {
        const char* name;
        std::array<uint32_t, 4> sharp;
        uint64_t permutation;
        bool compiles;
    };
    // The rows depend on their order, since permutations are numbered as they are first met:
    // stride 16 is 0 from the lookup above, stride 32 becomes 1 and stride 4 becomes 2. A size of
    // 0 makes the descriptor absent.
    const Step steps[] = {
        {"another stride", BufferSharp(0x10000, 32, 64), 1, true},
        {"first stride, another base and size", BufferSharp(0x20000, 16, 8), 0, false},
        // Only the new draw's present descriptors are compared: an absent one's properties do
        // not matter, and it shares the permutation found first.
        {"absent, stride 48", BufferSharp(0x10000, 48, 0), 0, false},
        {"absent, stride 80", BufferSharp(0x30000, 80, 0), 0, false},
        {"another stride again", BufferSharp(0x10000, 32, 64), 1, false},
        {"a third stride", BufferSharp(0x10000, 4, 64), 2, true},
    };
    for (const Step& step : steps) {
        // Writes into the info the first lookup returned, which is the one the GPU thread's next
        // lookup specialises from. The worker tests edit their own copies instead.
        SetBufferSharp(*first.info, step.sharp);
        const uint64_t compiled = cache->CompiledModules();
        const StageLookupResult result = Lookup(params);
        ASSERT_NE(result.info, nullptr) << step.name;
        EXPECT_EQ(result.stage_hash, StageHash(kHash, step.permutation)) << step.name;
        EXPECT_EQ(cache->CompiledModules() - compiled, step.compiles ? 1u : 0u) << step.name;
        // Each Take hands over only the lines since the last one, so a compilation logged by an
        // earlier row cannot satisfy or spoil this row's check.
        const std::vector<TestSupport::GpuLogLine> lines = capture.Take();
        EXPECT_EQ(Logged(lines, fmt::format("Compiling cs shader {:#x} (permutation)", kHash)),
                  step.compiles)
            << step.name;
    }
    EXPECT_NE(StageHash(kHash, 1), StageHash(kHash, 0));
    // Six further lookups leave three modules, for strides 16, 32 and 4; the other rows reused one
    // of them.
    EXPECT_EQ(cache->FindProgram(kHash)->modules.size(), 3u);
}

TEST_F(ProgramLookup, FailedFirstPermutationMarksTheProgramFailed) {
    UseStandIn();
    constexpr uint64_t kHash = 0xBAD0001;
    stand_in.AddProgram(kHash, BufferSharp(0x10000, 16, 64));
    // Translations are counted from 1, so this makes the very first one fail and the program never
    // gets a permutation.
    stand_in.FailFrom(kHash, 1);
    const Shader::ShaderParams params = Place(0x1000, kEndProgram, kHash);
    TestSupport::GpuLogCapture capture("Render.Vulkan:error");
    EXPECT_EQ(Lookup(params).info, nullptr);
    EXPECT_TRUE(Logged(capture.Take(),
                       fmt::format("duskrend: shader {:#x}/0 failed on the GPU thread too: "
                                   "stand-in translation 1 of {:#x} fails",
                                   kHash, kHash)));
    // The failed program stays in the table. Its entry is what carries the failure over to later
    // lookups.
    ASSERT_NE(cache->FindProgram(kHash), nullptr);
    EXPECT_EQ(cache->FindProgram(kHash)->failed, 1);
    // Failed for the rest of the run: never translated again.
    EXPECT_EQ(Lookup(params).info, nullptr);
    // Two lookups but one translation: the second was refused by the mark on the program before it
    // reached the translator.
    EXPECT_EQ(stand_in.Calls(kHash), 1u);
    EXPECT_EQ(cache->CompiledModules(), 0u);
}

TEST_F(ProgramLookup, FailedLaterSpecialisationIsCompiledOnce) {
    UseStandIn();
    constexpr uint64_t kHash = 0xBAD0002;
    stand_in.AddProgram(kHash, BufferSharp(0x10000, 16, 64));
    // The first translation succeeds and the second fails, so the program has a working
    // permutation 0 before anything goes wrong.
    stand_in.FailFrom(kHash, 2);
    const Shader::ShaderParams params = Place(0x1000, kEndProgram, kHash);
    const StageLookupResult first = Lookup(params);
    ASSERT_NE(first.info, nullptr);
    // Stride 64 does not match permutation 0, compiled for stride 16, so the next lookup needs the
    // second translation, the one that fails.
    SetBufferSharp(*first.info, BufferSharp(0x10000, 64, 64));
    for (int draw = 0; draw < 3; ++draw) {
        EXPECT_EQ(Lookup(params).info, nullptr) << draw;
    }
    // One good translation and one failed one: the second and third draws find the remembered
    // specialisation and do not try again.
    EXPECT_EQ(stand_in.Calls(kHash), 2u);
    EXPECT_EQ(cache->FindProgram(kHash)->failed_specs.size(), 1u);
    // A later failure is kept per specialisation and leaves the program itself unmarked, unlike a
    // failure of its first permutation.
    EXPECT_EQ(cache->FindProgram(kHash)->failed, 0);
    // The program's other permutation still serves.
    SetBufferSharp(*first.info, BufferSharp(0x10000, 16, 64));
    EXPECT_EQ(Lookup(params).module, first.module);
}

TEST_F(ProgramLookup, WorkerLookups) {
    UseStandIn();
    constexpr uint64_t kHash = 0x7000001;
    constexpr uint64_t kFailing = 0x7000002;
    stand_in.AddProgram(kHash, BufferSharp(0x10000, 16, 64));
    stand_in.AddProgram(kFailing, BufferSharp(0x10000, 16, 64));
    stand_in.FailFrom(kFailing, 1);
    const Shader::ShaderParams params = Place(0x1000, kEndProgram, kHash);
    const Shader::ShaderParams failing = Place(0x2000, kEndProgram, kFailing);
    // This program is placed with its binary information but never looked up by the GPU thread, so
    // the cache has no entry for it.
    const Shader::ShaderParams unknown = Place(0x3000, kEndProgram, 0x7000003);
    const StageLookupResult compiled = Lookup(params);
    ASSERT_NE(compiled.info, nullptr);
    // The GPU thread must try this program first: that creates its entry, while the failed
    // translation leaves no info published for workers.
    EXPECT_EQ(Lookup(failing).info, nullptr);

    Vulkan::ProgramLookupState state;
    Vulkan::GraphicsKeyContext context;
    context.regs = regs.get();
    context.programs = cache.get();
    // The lookup state is what makes a lookup with this context a worker's: it collects the info
    // copies, the stages found and whether something was missing.
    context.lookup_state = &state;
    const uint64_t compiles = cache->CompiledModules();

    // A hit: the worker's own copy of the info, the GPU thread's module and stage hash.
    const StageLookupResult hit = Lookup(params, &context);
    ASSERT_NE(hit.info, nullptr);
    // The worker needs a copy of its own because it refreshes descriptors in it while the GPU
    // thread may be using the original.
    EXPECT_NE(hit.info, compiled.info);
    EXPECT_EQ(hit.module, compiled.module);
    EXPECT_EQ(hit.stage_hash, compiled.stage_hash);
    EXPECT_FALSE(state.missing);
    ASSERT_EQ(state.stages.size(), 1u);
    EXPECT_EQ(state.stages[0].hash, kHash);
    EXPECT_EQ(state.stages[0].address, arena.At(0x1000));

    struct Miss {
        const char* name;
        const Shader::ShaderParams* params;
        std::function<void()> before;
    };
    // The rows run in order on one state. The third installs a refresh that reports failure, and
    // the fourth must first remove it, or it would miss for the same reason. The fourth then asks
    // for stride 96, which was never compiled.
    const Miss misses[] = {
        {"unknown program", &unknown, nullptr},
        {"program without published info", &failing, nullptr},
        {"an unreadable table pointer while flattening", &params,
         [&] { cache->SetFlatRefresh([](Shader::Info&) { return false; }); }},
        {"no permutation for the worker's descriptors", &params,
         [&] {
             cache->SetFlatRefresh(nullptr);
             SetBufferSharp(*state.infos.begin()->second, BufferSharp(0x10000, 96, 64));
         }},
    };
    for (const Miss& miss : misses) {
        if (miss.before) {
            miss.before();
        }
        // Starts a new key on the same state. The info copies outlast it, which the last row
        // relies on when it edits the first copy.
        state.BeginKey();
        EXPECT_EQ(Lookup(*miss.params, &context).info, nullptr) << miss.name;
        EXPECT_TRUE(state.missing) << miss.name;
    }
    // Workers never compile nor add programs.
    EXPECT_EQ(cache->CompiledModules(), compiles);
    EXPECT_EQ(cache->FindProgram(0x7000003), nullptr);
}

// Draw-preparation workers look up while the GPU thread adds permutations: every worker hit
// names a permutation that exists with the stride the worker asked for.
TEST_F(ProgramLookup, WorkersBesideTheGpuThreadAddingPermutations) {
    UseStandIn();
    constexpr uint64_t kHash = 0x7100001;
    constexpr uint32_t kStrides = 24;
    // Stride 4 is compiled first, as permutation 0, and the 24 strides run from 4 to 96 in steps
    // of 4.
    stand_in.AddProgram(kHash, BufferSharp(0x10000, 4, 64));
    const Shader::ShaderParams params = Place(0x1000, kEndProgram, kHash);
    const StageLookupResult first = Lookup(params);
    ASSERT_NE(first.info, nullptr);

    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad_hits{0};
    std::atomic<uint32_t> hits{0};
    // Stride n*4 is permutation n - 1: the GPU thread compiles them in order.
    const auto worker = [&](uint32_t seed) {
        Vulkan::ProgramLookupState state;
        Vulkan::GraphicsKeyContext context;
        context.regs = regs.get();
        context.programs = cache.get();
        context.lookup_state = &state;
        std::array<uint32_t, 16> own_user_data{};
        Shader::ShaderParams own = params;
        own.user_data = own_user_data.data();
        for (uint32_t round = seed; !done.load(); ++round) {
            const uint32_t stride = 4 * (1 + round % kStrides);
            // A worker's first copy holds the descriptor the program was first compiled with.
            const bool fresh = state.infos.empty();
            if (!fresh) {
                SetBufferSharp(*state.infos.begin()->second, BufferSharp(0x10000, stride, 64));
            }
            state.BeginKey();
            Shader::Backend::Bindings bindings{};
            const StageLookupResult result = cache->GetProgram(
                context, HwStage::Compute, kComputeSlot, own, bindings);
            // A miss is not an error here, as the GPU thread may not have compiled this stride
            // yet. The round still advances, so the worker moves on to the next stride.
            if (!result.info) {
                continue;
            }
            hits.fetch_add(1);
            // In round 7, for example, the stride is 4 * (1 + 7) = 32 and the expected permutation
            // is 32 / 4 - 1 = 7.
            const uint32_t expected = fresh ? 0 : stride / 4 - 1;
            if (result.stage_hash != StageHash(kHash, expected) || !result.module) {
                bad_hits.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < 3; ++w) {
        workers.emplace_back(worker, w * 7);
    }
    // Begins at 2 because the first lookup already compiled stride 4. The last pass, n = 24, asks
    // for stride 96 and gets permutation 23.
    for (uint32_t n = 2; n <= kStrides; ++n) {
        SetBufferSharp(*first.info, BufferSharp(0x10000, 4 * n, 64));
        const StageLookupResult result = Lookup(params);
        ASSERT_NE(result.info, nullptr);
        EXPECT_EQ(result.stage_hash, StageHash(kHash, n - 1));
    }
    // Let the workers meet every permutation before they stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline keeps the test from hanging if the workers stop finding anything; the hit count
    // checked below then fails instead.
    while (hits.load() < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    done = true;
    // The counters are read for the last time only after every worker has ended, so no hit can be
    // added between the checks.
    for (std::thread& thread : workers) {
        thread.join();
    }
    EXPECT_GE(hits.load(), 200u);
    EXPECT_EQ(bad_hits.load(), 0u);
    EXPECT_EQ(cache->FindProgram(kHash)->modules.size(), kStrides);
}


// A fetch shader: s_load_dwordx4 s[8:11], s[2:3], 0; buffer_load_format_xyzw v[4:7], v0,
// s[8:11] idxen; s_setpc_b64 s[0:1].
constexpr uint32_t kFetchCode[] = {0xC0840300, 0xE00C2000, 0x80020400, 0xBE802000};

// The GPU thread's specialisation memo: a lookup whose facts (what the specialisation reads of
// the descriptors, the fetch shader's code, the runtime information, the first binding) are all
// unchanged skips building the specialisation, also when a word it does not read or a
// descriptor's address or size changed; any changed fact builds it again. Either way the lookup
// finds the right permutation, the one a lookup without the memo finds.
TEST_F(ProgramLookup, SpecialisationMemoMissesOnEveryFactItReads) {
    UseStandIn();
    constexpr uint64_t kHash = 0x7300001;
    constexpr uint64_t kFetchAt = 0x4000;
    constexpr uint64_t kTableAt = 0x5000; // the fetch shader's V# table
    constexpr uint64_t kFlatAt = 0x6000;  // four words the flat refresh appends
    stand_in.AddProgram(kHash, BufferSharp(0x10000, 16, 64));
    const Shader::ShaderParams params = Place(0x1000, kEndProgram, kHash);
    // The fetch shader is written straight into guest memory without binary information, since it
    // is reached through the address in the user data.
    std::memcpy(arena.Arena(kFetchAt), kFetchCode, sizeof(kFetchCode));
    const std::array<uint32_t, 4> vertex_sharp = BufferSharp(0x20000, 8, 4);
    std::memcpy(arena.Arena(kTableAt), vertex_sharp.data(), sizeof(vertex_sharp));
    const std::array<uint32_t, 4> stride16 = BufferSharp(0x10000, 16, 64);
    std::memcpy(arena.Arena(kFlatAt), stride16.data(), sizeof(stride16));
    // Each 64-bit address takes two user-data words, low half first: words 0-1 point to the fetch
    // shader and words 2-3 to the table its load reads through s[2:3].
    user_data[0] = static_cast<uint32_t>(arena.At(kFetchAt));
    user_data[1] = static_cast<uint32_t>(arena.At(kFetchAt) >> 32);
    user_data[2] = static_cast<uint32_t>(arena.At(kTableAt));
    user_data[3] = static_cast<uint32_t>(arena.At(kTableAt) >> 32);
    // The flat buffer: the user data, then four words of guest memory (as a walker reads them).
    cache->SetFlatRefresh([this](Shader::Info& info) {
        Shader::RefreshFlatBuf(info);
        const uint32_t* words = arena.Arena(kFlatAt);
        info.flat_buffer.insert(info.flat_buffer.end(), words, words + 4);
        return true;
    });
    Shader::Backend::Bindings start{};
    // Each call works on a copy of `start`, because the lookup advances the bindings it is given.
    // `start` itself is captured by reference, so a row of the table can change the first binding.
    const auto lookup = [&] {
        Shader::Backend::Bindings bindings = start;
        return cache->GetProgram(cache->GetKeyContext(), HwStage::Compute, kComputeSlot, params,
                                 bindings);
    };
    const StageLookupResult first = lookup();
    ASSERT_NE(first.info, nullptr);
    // The program reads its V# from the appended words and has a fetch shader at user data 0-1.
    Shader::Info& info = const_cast<Shader::Info&>(*first.info);
    info.buffers[0].location_mask = 0xF;
    info.buffers[0].sharp_locations = {16, 17, 18, 19};
    info.has_fetch_shader = true;
    info.fetch_shader_register = 0;
    ASSERT_NE(lookup().info, nullptr); // builds, compiles the fetch shader's permutation
    const StageLookupResult settled = lookup();   // builds, finds it, and remembers
    ASSERT_NE(settled.info, nullptr);

    struct Change {
        const char* name;
        std::function<void(bool)> apply; // true: change, false: undo
        bool new_permutation;
    };
    // These point directly at guest memory. The cache is not told about writes through them, so
    // the memo can notice a change only by comparing what it reads.
    uint32_t* flat_words = arena.Arena(kFlatAt);
    uint32_t* fetch_words = arena.Arena(kFetchAt);
    uint32_t* table_words = arena.Arena(kTableAt);
    // The flag states whether the changed fact is part of the specialisation. The stride in flat
    // word 1 is, while the base in word 0 is not. In the fetch shader the destination moves from
    // v4 to v8, and in its table the record count goes from 4 to 9 without effect.
    const Change changes[] = {
        {"a user-data word no binding reads",
         [&](bool on) { user_data[9] = on ? 7 : 0; }, false},
        {"the V# in the flattened words",
         [&](bool on) { flat_words[1] = on ? BufferSharp(0x10000, 32, 64)[1] : stride16[1]; },
         true},
        {"the V#'s base in the flattened words",
         [&](bool on) { flat_words[0] = on ? 0x30000 : stride16[0]; }, false},
        {"a fetch-shader word (another destination)",
         [&](bool on) { fetch_words[2] = on ? 0x80020800 : kFetchCode[2]; }, true},
        {"the fetch shader's V# in its table",
         [&](bool on) { table_words[2] = on ? 9 : vertex_sharp[2]; }, false},
        {"the workgroup size",
         [&](bool on) { (*regs)[Vulkan::PipelineRegs::COMPUTE_NUM_THREAD_X] = on ? 64 : 0; },
         true},
        {"the first binding", [&](bool on) { start.unified = on ? 5 : 0; }, true},
    };
    for (const Change& change : changes) {
        // Each change is applied and then undone, so every row starts from the settled state.
        // Undoing a relevant fact also builds the specialisation once, as the facts differ from
        // those remembered last, but it leads back to the settled permutation.
        for (const bool on : {true, false}) {
            change.apply(on);
            // Sampled again on every pass, just before the lookup, so that the comparison lookups
            // made at the end of the previous pass are not counted.
            const uint64_t builds = cache->SpecializationRefreshes();
            const uint64_t compiled = cache->CompiledModules();
            const StageLookupResult changed = lookup();
            ASSERT_NE(changed.info, nullptr) << change.name;
            const uint64_t built = change.new_permutation ? 1 : 0;
            EXPECT_EQ(cache->SpecializationRefreshes(), builds + built)
                << change.name << " " << on;
            if (on) {
                EXPECT_EQ(cache->CompiledModules(), compiled + (change.new_permutation ? 1 : 0))
                    << change.name;
                // The stage hash must differ exactly when a new permutation is expected, so a
                // change that does not matter has to keep the settled one.
                EXPECT_EQ(changed.stage_hash != settled.stage_hash, change.new_permutation)
                    << change.name;
            } else {
                EXPECT_EQ(changed.stage_hash, settled.stage_hash) << change.name;
            }
            // Unchanged since: the memo answers, with what a lookup without it finds.
            const StageLookupResult again = lookup();
            EXPECT_EQ(cache->SpecializationRefreshes(), builds + built)
                << change.name << " " << on;
            EXPECT_EQ(again.stage_hash, changed.stage_hash) << change.name;
            EXPECT_EQ(again.module, changed.module) << change.name;
            // Switched off for one lookup, to compare the memo's answer with a full build. What it
            // remembered must survive this, since a row whose change does not matter expects no
            // build right after the memo is switched on again.
            cache->SetSpecializationMemo(false);
            EXPECT_EQ(lookup().stage_hash, changed.stage_hash) << change.name;
            cache->SetSpecializationMemo(true);
        }
    }
    // Confirms that the memo did answer lookups, so the unchanged counts above come from hits.
    EXPECT_GT(cache->SpecializationMemoHits(), 0u);
}

} // namespace
} // namespace PipelineCacheTest
