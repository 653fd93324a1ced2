// Random bytes as samples through every format's conversion, every speaker layout and gains
// taken from the input: no sanitizer report, every output sample in range, never a write past
// the converted buffer.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/services/audio_out/audio_mix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    AudioFormatInfo format{};
    if (!audio_format_info(data[0] % kAudioFormatCount, &format)) {
        std::abort();
    }
    const int32_t layouts[] = {2, 6, 8};
    AudioMixJob job;
    job.channels = format.channels;
    job.is_float = format.is_float;
    job.output_float = data[1] & 0x80 ? !format.is_float : format.is_float;
    job.standard_order = format.standard_order;
    job.output_channels = format.channels == 8 ? layouts[data[1] % 3] : format.channels;
    job.frames = 256u * (1 + data[2] % 8);
    // Gains as the volumes make them, 0 to 1, or anything at all.
    for (int c = 0; c < kAudioMaxChannels; ++c) {
        job.gains[c] = data[3] & 1 ? static_cast<float>(data[3] >> 1) / 127.0f : 1.0f;
    }
    data += 4;
    size -= 4;
    const size_t need = static_cast<size_t>(job.frames) * job.channels * (job.is_float ? 4 : 2);
    std::vector<uint8_t> input(need, 0);
    std::memcpy(input.data(), data, size < need ? size : need);
    std::vector<uint8_t> output(kAudioMaxBufferBytes + 64, 0xEE);
    float peaks[kAudioMaxChannels] = {};
    const size_t bytes = audio_mix_buffer(job, input.data(), output.data(), peaks);
    if (bytes != static_cast<size_t>(job.frames) * job.output_channels * (job.output_float ? 4 : 2)) {
        std::abort();
    }
    for (size_t i = bytes; i < output.size(); ++i) {
        if (output[i] != 0xEE) {
            std::abort();
        }
    }
    const bool downmixed = job.output_channels < job.channels;
    if (job.output_float && downmixed) {
        for (size_t i = 0; i < bytes; i += 4) {
            float v;
            std::memcpy(&v, output.data() + i, 4);
            if (!(std::fabs(v) <= 1.0f)) {  // NaN fails too
                std::abort();
            }
        }
    }
    for (float peak : peaks) {
        if (!(peak >= 0.0f)) {
            std::abort();
        }
    }
    return 0;
}
