// Coverage-guided fuzz target for "GPB1" pipeline-binary files: golden embedded and reference
// files edited by the input (with the checksum restored or not, as the input says), and raw
// inputs, through the parser and the decoder. A valid embedded file must serialise back to the
// same bytes; nothing may read outside the input or stop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tests/pipeline_cache/fuzz/edit_script.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"

namespace {

const std::vector<uint8_t> kGlobal = {'d', 'r', 'v', '1'};
const std::vector<uint8_t> kPipeline = {0xaa, 0xbb};

std::vector<uint8_t> Golden(uint32_t kind) {
    const std::vector<Vulkan::PipelineBinaryEntry> entries = {
        {{'k', '0'}, {1, 2, 3, 4, 5}, 0}, {{'k', '1'}, std::vector<uint8_t>(40, 9), 0}};
    return Vulkan::SerializePipelineBinaries(kGlobal, kPipeline, 0, entries, kind);
}

void Check(const std::vector<uint8_t>& bytes) {
    const Vulkan::PipelineBinaryFile file = Vulkan::ParsePipelineBinaryFile(bytes);
    (void)Vulkan::DecodePipelineBinaries(bytes, kGlobal, kPipeline, 0);
    if (file.valid && file.kind == Vulkan::kPipelineBinaryEmbedded) {
        const std::vector<uint8_t> again = Vulkan::SerializePipelineBinaries(
            file.global_key, file.pipeline_key, file.name_prefix, file.entries, file.kind);
        if (again != bytes) {
            std::abort(); // a valid file must be exactly what the writer makes of it
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    if (mode == 2) {
        Check(std::vector<uint8_t>(data + 1, data + size));
        return 0;
    }
    std::vector<uint8_t> record = Golden(mode == 0 ? 1 : 2);
    const bool reseal = size > 1 && (data[1] & 1);
    StoreFuzz::ApplyEdits(record, data + 2 - (size < 2), size < 2 ? 0 : size - 2);
    if (reseal && record.size() >= 8) {
        const uint64_t sum = XXH3_64bits(record.data(), record.size() - 8);
        std::memcpy(record.data() + record.size() - 8, &sum, 8);
    }
    Check(record);
    return 0;
}
