// libFuzzer: random bytes as the VR tracker's memory query and init records, and a random
// answer to whether each area is mapped. The checks must never read outside the records and
// an accepted request must hold the exact sizes and alignment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/libraries/vr_tracker/vr_tracker_records.h"

using namespace Libraries::VrTracker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t mapped_bits = data[0];
    ++data;
    --size;
    // Exactly sized copies, so that the sanitizer sees any read past a record.
    auto* query = static_cast<uint8_t*>(std::malloc(kQueryParamSize));
    auto* init = static_cast<uint8_t*>(std::malloc(kInitParamSize));
    auto* result = static_cast<uint8_t*>(std::malloc(kQueryResultSize));
    std::memset(query, 0, kQueryParamSize);
    std::memset(init, 0, kInitParamSize);
    std::memset(result, 0xee, kQueryResultSize);
    std::memcpy(query, data, size < kQueryParamSize ? size : kQueryParamSize);
    std::memcpy(init, data, size < kInitParamSize ? size : kInitParamSize);

    if (const auto answer = query_memory(std::span<const uint8_t, kQueryParamSize>{query, kQueryParamSize})) {
        write_query_result(*answer, std::span<uint8_t, kQueryResultSize>{result, kQueryResultSize});
        if (result[0] != 0xee || answer->garlic_size != kGarlicSize) {
            std::abort();
        }
    }
    if (const auto areas = init_areas(std::span<const uint8_t, kInitParamSize>{init, kInitParamSize})) {
        for (const Area& area : *areas) {
            if (area.address == 0 || (area.size != kGarlicSize && area.size != kOnionSize &&
                                      area.size != kLargeOnionSize && area.size != kWorkSize)) {
                std::abort();
            }
        }
        int call = 0;
        const Area* unmapped = first_unmapped(*areas, [&](uint64_t, uint64_t) { return (mapped_bits >> call++) & 1; });
        if (unmapped != nullptr && unmapped != &(*areas)[call - 1]) {
            std::abort();
        }
    }
    std::free(query);
    std::free(init);
    std::free(result);
    return 0;
}
