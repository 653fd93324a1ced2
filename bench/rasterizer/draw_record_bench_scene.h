#pragma once
// The benchmark's draw through Rasterizer::Draw on the rows' lavapipe device: llvm-mc-14 stages
// in guest memory (a fetch shader of two vertex streams; a pixel shader sampling two textures
// whose T#s and S#s lie in a table), one linear colour target, the registers of one
// triangle-strip draw, and the command processor that runs the draws.
#include <cstdint>
#include <memory>

namespace Vulkan {
struct DrawEntryState;
}

namespace DrawRecordBench {

class DrawScene {
public:
    // With the scheduler's recorder thread making the Vulkan calls, or the drawing thread.
    explicit DrawScene(bool use_recorder);
    ~DrawScene();
    DrawScene(const DrawScene&) = delete;
    DrawScene& operator=(const DrawScene&) = delete;

    // `count` draws on the command-processor thread; back when all are recorded.
    void Draws(uint32_t count);
    // Submits what was recorded and waits for the GPU.
    void Finish();
    const Vulkan::DrawEntryState& Entry() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts;
};

} // namespace DrawRecordBench
