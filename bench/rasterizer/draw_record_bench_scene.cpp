/*
 * Builds a complete synthetic guest draw and pushes it through the real rasterizer so that the
 * processor time of its draws can be measured. Shaders, vertex streams, descriptor tables,
 * textures and records are laid out at fixed offsets in one arena, and the register file is then
 * filled with their addresses, so the data must be placed before the registers are set. Draws,
 * preparation and teardown are sent as commands to the command-processor thread, and the caller
 * waits for each one, which lets both threads use the same registers and counters in turn. Between
 * draws only user-data registers change, selecting another copy or record already in memory.
 */
#include "draw_record_bench_scene.h"

#include <sys/mman.h>
#include <time.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "draw_record_bench_common.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace DrawRecordBench {

// Not in an anonymous namespace: the owner struct below holds these types.

namespace Regs = Vulkan::PipelineRegs;

// A missing file reads as zero bytes and so ends in the same abort as a file whose size is not a
// whole number of 32-bit words. The bytes are copied as they lie, in host byte order.
std::vector<uint32_t> ReadProgram(const char* name) {
    const std::string path = std::string(DRAW_BENCH_PROGRAM_DIR) + "/" + name + ".bin";
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.empty() || bytes.size() % 4 != 0) {
        std::fprintf(stderr, "draw_record_bench: cannot read %s\n", path.c_str());
        std::abort();
    }
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Counts only the calling thread's own processor time, so both readings of an interval must be
// taken on the same thread. Work handed to a recorder or draw-record thread is not in the
// difference.
uint64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

constexpr uint32_t FloatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// Guest memory below 1 TiB (programs have 40-bit addresses): one arena of direct memory that
// the CPU and the GPU read and write.
class GuestArena {
public:
    // Offsets passed to Words and At are in bytes and must stay below this size. The last item of
    // the layout, the second moved texture, ends at 0x27000.
    static constexpr uint64_t kSize = 0x100000;
    static constexpr uint64_t kRange = 256 * kMiB;

    // Finds a free range, makes it the guest range and maps the arena into it. Construction and
    // destruction both reset guest memory state that is shared by the process, so only one arena
    // may live at a time.
    GuestArena() {
        // Tries 64 GiB, 128 GiB and so on up to 960 GiB, and takes the first address where the
        // whole range is free.
        for (uint64_t hint = uint64_t{0x40} << 30; hint < (uint64_t{1} << 40);
             hint += uint64_t{0x40} << 30) {
            void* at = mmap(reinterpret_cast<void*>(hint), kRange + kMiB, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                            -1, 0);
            if (at == MAP_FAILED) {
                continue;
            }
            // The mapping was only a probe and is released at once, so that the guest mapping
            // below can take the addresses. A kernel that does not know MAP_FIXED_NOREPLACE treats
            // the address as a hint and may map elsewhere, hence the comparison after the unmap.
            munmap(at, kRange + kMiB);
            if (reinterpret_cast<uint64_t>(at) == hint) {
                base = hint;
                break;
            }
        }
        // Zero can stand for "none found" because the smallest hint is 64 GiB.
        if (base == 0) {
            std::fprintf(stderr, "draw_record_bench: no free guest range below 1 TiB\n");
            std::abort();
        }
        // The guest range has to be moved before the arena is mapped, since the arena lies inside
        // it, one kMiB above its base.
        guest_memory_reset_for_test(base, base + kRange);
        reset_direct_memory_for_test();
        arena = base + kMiB;
        // Held to the end of the constructor, over both the mapping and the clearing of the arena.
        GuestMemoryExclusive lock;
        uint64_t placed = arena;
        if (map_guest_range(&placed, kSize,
                            kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                            kMapFixed, 0, RegionKind::Direct, 0, 0) != 0 ||
            placed != arena) {
            std::fprintf(stderr, "draw_record_bench: the guest arena was not mapped\n");
            std::abort();
        }
        // Bytes that PlaceGuestData does not write stay zero, such as the last 48 of each 64-byte
        // constant record.
        std::memset(Words(0), 0, kSize);
    }
    // Puts the default guest range back, so that code running after the scene does not see the
    // arena's range.
    ~GuestArena() {
        reset_direct_memory_for_test();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    // Guest and host addresses are the same number here: Words gives the pointer the CPU writes
    // through, and At gives the value that goes into registers and descriptors.
    uint32_t* Words(uint64_t offset) const { return reinterpret_cast<uint32_t*>(arena + offset); }
    uint64_t At(uint64_t offset) const { return arena + offset; }

    // The code, then its binary-information record ("OrbShdr", version, length word, hash).
    uint64_t PlaceProgram(uint64_t offset, std::span<const uint32_t> code, uint64_t hash) {
        // The program takes its code size plus 24 bytes of record. The vertex and fetch slots are
        // 0x400 bytes apart, so code placed there can have at most 1000 bytes, or 250 words; the
        // pixel slot of 0x800 bytes holds up to 2024.
        std::memcpy(Words(offset), code.data(), code.size_bytes());
        uint32_t* record = Words(offset + code.size_bytes());
        std::memcpy(record, "OrbShdr", 7);
        reinterpret_cast<uint8_t*>(record)[7] = 7;
        // The word count shifted by 10 equals the byte count shifted by 8. For 64 words, or 256
        // bytes, the result is 0x103FF.
        record[2] = static_cast<uint32_t>(code.size()) << 10 | 0x3FF;
        record[3] = 0;
        std::memcpy(record + 4, &hash, sizeof(hash));
        return At(offset);
    }

private:
    uint64_t base = 0;
    uint64_t arena = 0;
};

// No host protection: the benchmark writes guest memory only before the first draw.
class UnprotectedPages final : public VideoCore::PageManager::Impl {
public:
    explicit UnprotectedPages(VideoCore::TrackedRange range) : Impl(range) {}
    void Protect(uint64_t, uint64_t, int) override {}
};

// The arena's layout.
constexpr uint64_t kVsAt = 0x0000;
// Programs, textures and the colour target are given to the registers and T#s as address >> 8, so
// their offsets must be multiples of 256 or the low bits are lost.
constexpr uint64_t kFetchAt = 0x0400;
constexpr uint64_t kPsAt = 0x0800;
constexpr uint64_t kTableAt = 0x1000;
constexpr uint64_t kStreamAt[kStreams] = {0x2000, 0x2100};
// The second copies, for draws that move their addresses.
constexpr uint64_t kMovedTableAt = 0x1100;
// These offsets must not overlap the first copies: a stream takes 32 bytes, a table 96, and a
// texture 0x1000 because whole 64-texel rows are stored.
constexpr uint64_t kMovedStreamAt[kStreams] = {0x2200, 0x2300};
constexpr uint64_t kMovedTextureAt[kTextures] = {0x24000, 0x26000};
constexpr uint64_t kTargetAt = 0x10000;
constexpr uint64_t kTextureAt[kTextures] = {0x20000, 0x22000};
constexpr uint32_t kTexturePitch = 64; // linear aligned rows of 256 bytes
// The records end at 0x4000, well before the colour target at 0x10000.
constexpr uint64_t kRecordAt = 0x3000;  // 64 constant records of 64 bytes
constexpr uint32_t kRecords = 64;

// The address is below 2^40, so its upper part stays clear of the stride at bit 16, where 8 gives
// 0x80000. The last word comes to 0x5FFAC.
std::array<uint32_t, 4> VertexSharp(uint64_t address) {
    // 32_32 float, stride 8, four records; x, y, z, w selects.
    return {static_cast<uint32_t>(address),
            static_cast<uint32_t>(address >> 32) | 8u << 16, 4,
            4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 11u << 15};
}

// Sizes are stored less one: a side of 16 gives 15 | 15 << 14 = 0x3C00F, and the pitch of 64 gives
// 63 << 13 = 0x7E000. The address must be 256-byte aligned.
std::array<uint32_t, 8> TextureSharp(uint64_t address) {
    // 2D, 8_8_8_8 unorm, 16x16 with a 64-texel pitch, linear aligned, one level.
    return {static_cast<uint32_t>(address >> 8),
            static_cast<uint32_t>(address >> 40) | 10u << 20,
            (kTextureSide - 1) | (kTextureSide - 1) << 14,
            4u | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28,
            (kTexturePitch - 1) << 13,
            0,
            0,
            0};
}

// Wrapping, bilinear, levels 0 to 15.
constexpr std::array<uint32_t, 4> kSamplerSharp{0, 0xF00u << 12, 1u << 20 | 1u << 22, 0};


// Owns everything the scene needs and does the work behind DrawScene's forwarding methods. The
// registers are touched on the command-processor thread once the constructor is done, except by
// callers who take them through Registers.
struct DrawScene::Parts {
public:
    Parts(bool use_recorder, bool draw_pipe, bool moving_record_)
        : instance{TheInstance()}, scheduler{instance, use_recorder},
          runtime{instance, scheduler}, moving_record{moving_record_} {
        // Read when the rasterizer is built.
        setenv("DUSKREND_DRAW_PIPE", draw_pipe ? "1" : "0", 1);
        // Sets the three program addresses that SetRegisters reads, so it has to run first.
        PlaceGuestData();
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        SetRegisters(liverpool->regs);
        Vulkan::Rasterizer::Options options;
        // The tracked range covers the first 1 TiB, so it contains the arena at whichever address
        // the probe found.
        options.page_impl = [] {
            return std::make_unique<UnprotectedPages>(
                VideoCore::TrackedRange{0, uint64_t{1} << 40});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime,
                                                          liverpool.get(), std::move(options));
    }
    // The order matters: recorded work is finished and the rasterizer detached while both objects
    // still exist, then the rasterizer goes before the command processor it was built with. The
    // scheduler, the runtime and the arena are members and outlive both.
    ~Parts() {
        // Detached on the command-processor thread, which then ends its pass without it.
        liverpool->SendCommand(
            [this] {
                scheduler.Finish();
                liverpool->AttachRasterizer(nullptr);
            },
            true);
        rasterizer.reset();
        liverpool.reset();
        Core::MemoryManager::Instance().DetachForTest();
    }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // `count` draws on the command-processor thread.
    void Draws(uint32_t count) {
        liverpool->SendCommand(
            [this, count] {
                const uint64_t start = ThreadCpuNs();
                for (uint32_t i = 0; i < count; ++i) {
                    // The copy index restarts at 0 in each call, so draws 0, 1, 2, 3 use copies 0,
                    // 1, 0, 1. With an even count the alternation also carries on from one call to
                    // the next.
                    if (moving) {
                        MoveAddresses(liverpool->regs, i & 1);
                    }
                    // Both moves can be on together: MoveAddresses writes pixel user data 0 and 1,
                    // and MoveRecord writes 4 to 7.
                    if (moving_record) {
                        MoveRecord();
                    }
                    rasterizer->Draw(false, 0, nullptr);
                }
                // Added on the command-processor thread and read by the caller after the command
                // has run, so no atomic is needed. The register moves are part of the measured
                // time.
                draw_cpu_ns += ThreadCpuNs() - start;
            },
            true);
    }
    // On the command-processor thread, so that no lookup there runs beside the worker's.
    uint64_t PrepareDraws(uint32_t count) {
        // Captured by reference in the command, which is valid only because the call waits until
        // the command has run.
        uint64_t ns = 0;
        liverpool->SendCommand(
            [this, count, &ns] {
                // The register copy and the preparer are made once, before the clock starts. Later
                // changes to the live registers do not reach this copy; only MoveAddresses alters
                // it.
                if (!prep_regs) {
                    prep_regs = std::make_unique<AmdGpu::Liverpool::Regs>(liverpool->regs);
                    Vulkan::PipelineCache& cache = rasterizer->GetPipelineCache();
                    preparer = Vulkan::MakePipelineDrawPreparer(cache.GetDeviceFacts(), cache,
                                                                *prep_regs);
                }
                // Reset once per call and not per draw, so everything the count fills allocate
                // adds up in the arena until the next call.
                prep_arena.Reset();
                const uint64_t start = ThreadCpuNs();
                for (uint32_t i = 0; i < count; ++i) {
                    if (moving) {
                        MoveAddresses(*prep_regs, i & 1);
                    }
                    // The same record is filled again for each index, so the status checked after
                    // the loop is that of the last fill.
                    preparer->Fill(i, prep_record, prep_arena);
                }
                ns = ThreadCpuNs() - start;
                if (prep_record.Status() != Vulkan::kPreparedReady) {
                    std::fprintf(stderr, "draw_record_bench: the worker refused the draw\n");
                    std::abort();
                }
            },
            true);
        return ns;
    }
    // On the command-processor thread, which drains the draw pipe first.
    void Finish() {
        liverpool->SendCommand([this] { scheduler.Finish(); }, true);
    }
    void OnProcessor(const std::function<void(Vulkan::Rasterizer&)>& work) {
        liverpool->SendCommand([&] { work(*rasterizer); }, true);
    }
    AmdGpu::Liverpool::Regs& Registers() { return liverpool->regs; }
    // Processor time of the command-processor thread in Draws, in total.
    uint64_t draw_cpu_ns = 0;
    // Set by the caller's thread between batches; Draws and PrepareDraws read it on the
    // command-processor thread.
    bool moving = false;
    // Declared before the preparer built from it, so it is destroyed after it. It lives on the
    // heap and is never replaced, which keeps its address fixed.
    std::unique_ptr<AmdGpu::Liverpool::Regs> prep_regs;
    std::unique_ptr<Vulkan::DrawPreparer> preparer;
    Vulkan::PrepArena prep_arena;
    Vulkan::PreparedDraw prep_record{};
    const Vulkan::DrawEntryState& Entry() const { return rasterizer->GetDrawEntryState(); }

private:
    // The pixel stage's V# to the next record: 16 bytes, stride 0, 32-bit float dwords.
    void MoveRecord() {
        // Call 0 gives offset 0x3000, call 63 gives 0x3FC0 and call 64 is back at 0x3000. The
        // counter's own overflow keeps the sequence, because 2^32 is a multiple of 64.
        const uint64_t record = arena.At(kRecordAt + 64 * (next_record++ % kRecords));
        const uint32_t ps_user = Regs::RegsOf(Shader::HwStage::Pixel).user_data;
        // User data lands as SET_SH_REG lands it: without moving the state serial.
        auto& regs = liverpool->regs.reg_array;
        regs[ps_user + 4] = static_cast<uint32_t>(record);
        regs[ps_user + 5] = static_cast<uint32_t>(record >> 32);
        // With a stride of 0 the record count is a size in bytes, so 16 covers the four floats of
        // one record.
        regs[ps_user + 6] = 16;
        regs[ps_user + 7] = 4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 4u << 15;
    }

    void PlaceGuestData() {
        const std::vector<uint32_t> vs = ReadProgram("draw_bench_vs");
        const std::vector<uint32_t> fetch = ReadProgram("draw_bench_fetch");
        const std::vector<uint32_t> ps =
            ReadProgram(moving_record ? "draw_bench_ps_record" : "draw_bench_ps");
        // Each record holds a different first component, from 0 to 0.063, so consecutive draws
        // read different constants.
        for (uint32_t r = 0; r < kRecords; ++r) {
            const float colour[4] = {0.001f * static_cast<float>(r), 0, 0, 0};
            std::memcpy(arena.Words(kRecordAt + 64 * r), colour, sizeof(colour));
        }
        vs_address = arena.PlaceProgram(kVsAt, vs, 0x5EED0001);
        fetch_address = arena.PlaceProgram(kFetchAt, fetch, 0x5EED0002);
        ps_address = arena.PlaceProgram(kPsAt, ps, moving_record ? 0x5EED0004 : 0x5EED0003);
        // A strip over the whole target, and texture coordinates over the whole texture.
        const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        // Each stream steps 8 bytes per vertex, matching the stride in VertexSharp. Corner (-1,
        // 1), for example, gets texture coordinate (0, 1).
        for (uint32_t v = 0; v < 4; ++v) {
            float* position = reinterpret_cast<float*>(arena.Words(kStreamAt[0] + 8 * v));
            float* coord = reinterpret_cast<float*>(arena.Words(kStreamAt[1] + 8 * v));
            position[0] = corners[v][0];
            position[1] = corners[v][1];
            coord[0] = (corners[v][0] + 1) / 2;
            coord[1] = (corners[v][1] + 1) / 2;
        }
        // Both copies get the same formats, samplers and texels, so moving between them changes
        // addresses but not the image drawn.
        for (uint32_t copy = 0; copy < 2; ++copy) {
            uint32_t* table = arena.Words(copy == 0 ? kTableAt : kMovedTableAt);
            for (uint32_t i = 0; i < kTextures; ++i) {
                const uint64_t texture = copy == 0 ? kTextureAt[i] : kMovedTextureAt[i];
                const std::array<uint32_t, 8> sharp = TextureSharp(arena.At(texture));
                std::memcpy(table + 8 * i, sharp.data(), sizeof(sharp));
                // The S#s start at word 16, right behind two T#s of 8 words each. A third texture
                // would put its T# on top of them, so this offset has to grow with kTextures.
                std::memcpy(table + 16 + 4 * i, kSamplerSharp.data(), sizeof(kSamplerSharp));
                uint32_t* texels = arena.Words(texture);
                for (uint32_t t = 0; t < kTexturePitch * kTextureSide; ++t) {
                    // The product outgrows 24 bits from t = 256 on (0x01020300), but the OR forces
                    // the top byte to 0xFF, so alpha stays opaque. The second texture counts down
                    // instead: t = 1 gives 0xFFFFFFFE.
                    texels[t] = 0xFF000000u | (i == 0 ? t * 0x010203u : ~t & 0xFFFFFFu);
                }
            }
        }
        for (uint32_t i = 0; i < kStreams; ++i) {
            // Four vertices of 8 bytes; this must follow the loop that fills the first copies.
            std::memcpy(arena.Words(kMovedStreamAt[i]), arena.Words(kStreamAt[i]), 32);
        }
    }

    // The vertex V#s and the pixel stage's table pointer of copy 0 or 1, written as SET_SH_REG
    // writes user data: without moving the state serial.
    void MoveAddresses(AmdGpu::Liverpool::Regs& file, uint32_t copy) {
        auto& regs = file.reg_array;
        const uint32_t vs_user = Regs::RegsOf(Shader::HwStage::Vertex).user_data;
        for (uint32_t i = 0; i < kStreams; ++i) {
            const std::array<uint32_t, 4> sharp =
                VertexSharp(arena.At(copy == 0 ? kStreamAt[i] : kMovedStreamAt[i]));
            for (uint32_t w = 0; w < 4; ++w) {
                // The two V#s fill user data words 8 to 15, the last of the 16 that the vertex
                // stage declares. SetRegisters uses the same positions, and the two must agree.
                regs[vs_user + 8 + 4 * i + w] = sharp[w];
            }
        }
        const uint32_t ps_user = Regs::RegsOf(Shader::HwStage::Pixel).user_data;
        const uint64_t table = arena.At(copy == 0 ? kTableAt : kMovedTableAt);
        regs[ps_user] = static_cast<uint32_t>(table);
        regs[ps_user + 1] = static_cast<uint32_t>(table >> 32);
    }

    static void SetProgram(AmdGpu::Liverpool::Regs& regs, Shader::HwStage stage,
                           uint64_t address, uint32_t user_sgprs) {
        const Regs::StageRegs& at = Regs::RegsOf(stage);
        regs[at.pgm_lo] = static_cast<uint32_t>(address >> 8);
        regs[at.pgm_lo + 1] = static_cast<uint32_t>(address >> 40);
        // Both counts are stored as blocks less one: (3 + 1) * 4 VGPRs and (3 + 1) * 8 SGPRs.
        regs[at.rsrc1] = 0x3 | 0x3 << 6;         // 16 VGPRs, 32 SGPRs
        regs[at.rsrc1 + 1] = user_sgprs << 1;     // RSRC2: USER_SGPR
    }

    // Writes the state of one whole draw once; afterwards Draws changes nothing but user data.
    void SetRegisters(AmdGpu::Liverpool::Regs& regs) {
        SetProgram(regs, Shader::HwStage::Vertex, vs_address, 16);
        const uint32_t vs_user = Regs::RegsOf(Shader::HwStage::Vertex).user_data;
        regs[vs_user + 2] = static_cast<uint32_t>(fetch_address);
        regs[vs_user + 3] = static_cast<uint32_t>(fetch_address >> 32);
        for (uint32_t i = 0; i < kStreams; ++i) {
            const std::array<uint32_t, 4> sharp = VertexSharp(arena.At(kStreamAt[i]));
            for (uint32_t w = 0; w < 4; ++w) {
                regs[vs_user + 8 + 4 * i + w] = sharp[w];
            }
        }
        // The number of user words must cover what is written below: 2 for the table pointer
        // alone, 8 when the record's V# fills words 4 to 7.
        SetProgram(regs, Shader::HwStage::Pixel, ps_address, moving_record ? 8 : 2);
        // Has to come after SetProgram, which sets the same register to 32 SGPRs; here (5 + 1) * 8
        // gives 48. The MoveRecord call takes record 0, so the first draw of a moving scene reads
        // record 1.
        if (moving_record) {
            // 48 SGPRs: the record lands in s[32:35].
            regs[Regs::RegsOf(Shader::HwStage::Pixel).rsrc1] = 0x3 | 0x5 << 6;
            MoveRecord();
        }
        const uint32_t ps_user = Regs::RegsOf(Shader::HwStage::Pixel).user_data;
        regs[ps_user] = static_cast<uint32_t>(arena.At(kTableAt));
        regs[ps_user + 1] = static_cast<uint32_t>(arena.At(kTableAt) >> 32);

        constexpr uint32_t SPI_VS_OUT_CONFIG = 0xA1B1;
        constexpr uint32_t SPI_SHADER_POS_FORMAT = 0xA1C3;
        regs[SPI_VS_OUT_CONFIG] = 0;     // one parameter
        regs[SPI_SHADER_POS_FORMAT] = 4; // position 0: four components
        regs[Regs::SPI_PS_INPUT_CNTL_0] = 0;
        regs[Regs::SPI_PS_INPUT_ENA] = 2; // the perspective centre pair
        regs[Regs::SPI_PS_INPUT_ADDR] = 2;
        regs[Regs::SPI_PS_IN_CONTROL] = 1;
        regs[Regs::SPI_SHADER_COL_FORMAT] = 9; // MRT0: 32-bit ABGR
        regs[Regs::CB_SHADER_MASK] = 0xF;
        regs[Regs::CB_TARGET_MASK] = 0xF;
        regs[Regs::CB_COLOR_CONTROL] = 0x00CC0010; // normal mode, copy
        regs[Regs::VGT_PRIMITIVE_TYPE] = 6;        // triangle strip
        constexpr uint32_t VGT_NUM_INDICES = 0xC24C;
        constexpr uint32_t VGT_NUM_INSTANCES = 0xC24D;
        regs[VGT_NUM_INDICES] = 4;
        regs[VGT_NUM_INSTANCES] = 1;

        // Colour target 0: 64x64 8_8_8_8 unorm, linear aligned.
        const uint32_t color0[6] = {static_cast<uint32_t>(arena.At(kTargetAt) >> 8),
                                    kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 10u << 2, 8};
        for (uint32_t i = 0; i < 6; ++i) {
            regs[Regs::CB_COLOR0_BASE + i] = color0[i];
        }
        // Scissors and the viewport over the whole target.
        const uint32_t full = kSide << 16 | kSide;
        regs[0xA00C] = 0; // PA_SC_SCREEN_SCISSOR_TL
        regs[0xA00D] = full;
        regs[0xA080] = 0; // PA_SC_WINDOW_OFFSET
        regs[0xA081] = 0x80000000u;
        regs[0xA082] = full;
        regs[0xA090] = 0x80000000u; // PA_SC_GENERIC_SCISSOR_TL
        regs[0xA091] = full;
        regs[0xA094] = 0; // PA_SC_VPORT_SCISSOR_0_TL
        regs[0xA095] = full;
        regs[0xA0B4] = 0; // PA_SC_VPORT_ZMIN_0
        regs[0xA0B5] = FloatBits(1.0f);
        // The moving-record draws cover 4x4 pixels, so that the GPU's time is the draws' own
        // cost more than their pixels'.
        const float half = moving_record ? 2.0f : kSide / 2.0f;
        // Each axis is a scale followed by its offset, in x, y, z order. Depth becomes 0.5 * z +
        // 0.5, which takes -1 to 1 onto 0 to 1.
        const uint32_t viewport[6] = {FloatBits(half), FloatBits(half), FloatBits(half),
                                      FloatBits(half), FloatBits(0.5f), FloatBits(0.5f)};
        for (uint32_t i = 0; i < 6; ++i) {
            regs[0xA10F + i] = viewport[i]; // PA_CL_VPORT_XSCALE ...
        }
        regs[0xA206] = 0x43F; // PA_CL_VTE_CNTL: every scale and offset
    }

    // The members from here on are built in this order and destroyed in reverse. The arena comes
    // first so that guest memory outlasts the scheduler and the runtime, and the runtime follows
    // the scheduler it is built on.
    GuestArena arena;
    Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    uint64_t vs_address = 0;
    uint64_t fetch_address = 0;
    uint64_t ps_address = 0;
    const bool moving_record;
    uint32_t next_record = 0;
};

DrawScene::DrawScene(bool use_recorder, bool draw_pipe, bool moving_record)
    : parts{std::make_unique<Parts>(use_recorder, draw_pipe, moving_record)} {}

// Defined here because the unique_ptr can destroy Parts only where its definition is complete; the
// header merely declares it.
DrawScene::~DrawScene() = default;

void DrawScene::Draws(uint32_t count) {
    parts->Draws(count);
}

uint64_t DrawScene::DrawCpuNs() const {
    return parts->draw_cpu_ns;
}

uint64_t DrawScene::PrepareDraws(uint32_t count) {
    return parts->PrepareDraws(count);
}

void DrawScene::MoveAddressesEveryDraw(bool on) {
    parts->moving = on;
}

void DrawScene::Finish() {
    parts->Finish();
}

// The reference points into the rasterizer and is valid only while the scene lives.
const Vulkan::DrawEntryState& DrawScene::Entry() const {
    return parts->Entry();
}

void DrawScene::OnProcessor(const std::function<void(Vulkan::Rasterizer&)>& work) {
    parts->OnProcessor(work);
}

// This is the live file that Draws uses. Once PrepareDraws has run it keeps its own copy, so
// changes made here afterwards do not affect it.
AmdGpu::Liverpool::Regs& DrawScene::Registers() {
    return parts->Registers();
}

} // namespace DrawRecordBench
