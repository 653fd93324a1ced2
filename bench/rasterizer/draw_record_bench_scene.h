#pragma once
// The benchmark's draw through Rasterizer::Draw on the rows' lavapipe device: llvm-mc-14 stages
// in guest memory (a fetch shader of two vertex streams; a pixel shader sampling two textures
// whose T#s and S#s lie in a table), one linear colour target, the registers of one
// triangle-strip draw, and the command processor that runs the draws.
#include <cstdint>
#include <functional>
#include <memory>

#include "video_core/amdgpu/liverpool.h"

namespace Vulkan {
struct DrawEntryState;
class Rasterizer;
} // namespace Vulkan

namespace DrawRecordBench {

class DrawScene {
public:
    // With the scheduler's recorder thread making the Vulkan calls, or the drawing thread; with
    // the draw pipe on, the draws are queued to the draw-record thread. With a moving record the
    // pixel stage also reads a 16-byte constant record through a V# in its user data, which
    // every draw points at the next of 64 records.
    explicit DrawScene(bool use_recorder, bool draw_pipe = false, bool moving_record = false);
    ~DrawScene();
    DrawScene(const DrawScene&) = delete;
    DrawScene& operator=(const DrawScene&) = delete;

    // `count` draws on the command-processor thread; back when all are recorded.
    void Draws(uint32_t count);
    // From now on each draw's vertex V#s and texture table lie at other addresses than the
    // previous draw's (two copies of each, with the same formats, taken in turn).
    void MoveAddressesEveryDraw(bool on);
    // `count` draws' records filled as a draw-preparation worker fills them (the key, the
    // stages' descriptors, the vertex input), on a copy of the registers kept from the first
    // call; back with the processor time they took, in nanoseconds.
    uint64_t PrepareDraws(uint32_t count);
    // Submits what was recorded and waits for the GPU.
    void Finish();
    // Processor time the command-processor thread spent in Draws so far, in nanoseconds.
    uint64_t DrawCpuNs() const;
    const Vulkan::DrawEntryState& Entry() const;
    // Runs `work` on the command-processor thread; back when it has run.
    void OnProcessor(const std::function<void(Vulkan::Rasterizer&)>& work);
    // The live registers; written only from work run on the command-processor thread.
    AmdGpu::Liverpool::Regs& Registers();

private:
    struct Parts;
    std::unique_ptr<Parts> parts;
};

} // namespace DrawRecordBench
