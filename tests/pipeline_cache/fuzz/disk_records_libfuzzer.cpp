// Coverage-guided fuzz target for the disk store's record readers: the golden metadata, graphics
// and compute key records edited by the input (the record's own hash restored when the input
// asks, so that the edits reach the field checks), and the record stream's reads driven
// by raw bytes. Nothing may read outside the record, allocate what a count claims, or stop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/serdes.h"
#include "tests/pipeline_cache/fuzz/edit_script.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

// The device layer's setting, fixed for the fuzzer: AMD paths on.
uint16_t Vulkan::AmdPathsOff() {
    return 0;
}

namespace {

std::vector<uint8_t> GoldenMetadata() {
    Shader::Info info;
    info.pgm_hash = 0xFEED;
    info.hw_stage = Shader::HwStage::Vertex;
    info.sw_stage = Shader::SwStage::Vertex;
    info.flat_buffer = {1, 2, 3};
    Shader::StageSpecialization spec;
    spec.info = &info;
    spec.bitset.set(3);
    spec.fetch_shader_data = Shader::ParsedFetchShader{.size = 16, .attributes = {{1, 4, 3, 2, 8, 0}}};
    spec.vs_attribs.push_back({1, 2, 3});
    spec.buffers.push_back({16, 0, 0});
    spec.images.push_back({1, 0, 0, 0, 0, 0, 0, 1});
    spec.fmasks.push_back({8, 8});
    spec.samplers.push_back(1);
    const std::vector<uint32_t> spirv = {0x07230203, 0x10600, 0, 4, 0};
    // A permutation with its own record: the second info block is read too.
    Shader::Info own = info;
    own.flat_buffer = {4, 5};
    own.ud_mask = 3;
    return Vulkan::BuildMetadataRecord(info, spec, 1, 1, spirv, 13, &own);
}

std::vector<uint8_t> GoldenGraphics() {
    Vulkan::GraphicsPipelineKey key{};
    std::memset(&key, 0, sizeof(key));
    Vulkan::PipelineCreationRecord record;
    record.attributes.push_back({0, 0, vk::Format::eR32Sfloat, 0});
    record.bindings.push_back({0, 4, vk::VertexInputRate::eVertex});
    record.tess_control_spirv = {0x07230203, 0x10000, 0, 4, 0};
    return Vulkan::BuildGraphicsKeyRecord(key, record);
}

void RunStream(const uint8_t* data, size_t size) {
    Serialization::Archive ar(std::vector<uint8_t>(data, data + size));
    for (size_t step = 0; step < 64 && ar.Remaining() != 0; ++step) {
        uint8_t op = 0;
        if (!ar.Read(op)) {
            break;
        }
        std::vector<uint32_t> words;
        std::string text;
        uint64_t value = 0;
        switch (op % 5) {
        case 0:
            (void)ar.ReadWords(words);
            break;
        case 1:
            (void)ar.ReadText(text);
            break;
        case 2:
            (void)ar.ReadEntries(1 + op / 5, [](const uint8_t* p) { (void)*p; });
            break;
        case 3:
            (void)ar.Read(value);
            break;
        default:
            (void)ar.Advance(ar.Remaining() / 2 + op);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0] % 4;
    const bool reseal = data[1] & 1;
    if (mode == 3) {
        RunStream(data + 2, size - 2);
        return 0;
    }
    std::vector<uint8_t> record = mode == 0   ? GoldenMetadata()
                                  : mode == 1 ? GoldenGraphics()
                                              : Vulkan::BuildComputeKeyRecord(7);
    StoreFuzz::ApplyEdits(record, data + 2, size - 2);
    // Every record kind ends with its own XXH3.
    if (reseal && record.size() >= 8) {
        const uint64_t sum = XXH3_64bits(record.data(), record.size() - 8);
        std::memcpy(record.data() + record.size() - 8, &sum, 8);
    }
    Serialization::Archive ar(std::move(record));
    if (mode == 0) {
        Shader::Info info;
        Vulkan::StageMetadata meta;
        if (Vulkan::ReadStageMetadata(ar, 13, info, meta)) {
            if (info.buffers.size() > info.buffers.capacity() ||
                info.images.size() > info.images.capacity()) {
                std::abort();
            }
        }
        return 0;
    }
    uint32_t kind = 0;
    const char* why = nullptr;
    Serialization::Archive opened;
    if (!Vulkan::OpenKeyRecord(ar.TakeBytes(), opened, kind, why)) {
        if (why == nullptr) {
            std::abort();
        }
        return 0;
    }
    ar = std::move(opened);
    if (mode == 1) {
        Vulkan::GraphicsPipelineKey key{};
        Vulkan::PipelineCreationRecord read;
        if (Vulkan::ReadGraphicsKeyRecord(ar, key, read) &&
            (read.attributes.size() > 32 || read.multisample.pSampleMask != nullptr)) {
            std::abort();
        }
    } else {
        uint64_t key = 0;
        (void)ar.Read(key);
    }
    return 0;
}
