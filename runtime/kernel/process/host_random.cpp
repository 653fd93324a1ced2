/*
 * Fills a buffer from the platform's random generator in bounded pieces; an empty buffer succeeds,
 * and a failure leaves earlier pieces filled.
 */
#include "runtime/kernel/process/host_random.h"

#include <cstdint>

#include "platform/random.h"

namespace {

constexpr size_t kRandomPiece = 0x10000000;

} // namespace

int fill_random(void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const size_t piece = size < kRandomPiece ? size : kRandomPiece;
        if (!Platform::FillRandomBytes(bytes, piece)) {
            return -1;
        }
        bytes += piece;
        size -= piece;
    }
    return 0;
}
