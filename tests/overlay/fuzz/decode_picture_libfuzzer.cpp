// Coverage-guided fuzzing of the overlay's PNG decoding: any bytes give either a picture whose
// size matches its pixels or an empty one, without a memory error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#include "gpu/shim/overlay/overlay_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    Overlay::Picture picture;
    if (Overlay::DecodePicture(data, size, picture)) {
        if (picture.width < 1 || picture.height < 1 || picture.width > Overlay::kMaxPictureSide ||
            picture.height > Overlay::kMaxPictureSide ||
            picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 4) {
            std::abort();
        }
    } else if (!picture.Empty() || picture.width != 0 || picture.height != 0) {
        std::abort();
    }
    return 0;
}
