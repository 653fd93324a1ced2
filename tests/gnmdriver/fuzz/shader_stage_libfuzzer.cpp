// Coverage-guided fuzz target for the shader-stage exports: the input picks an export, the size
// the game reserved, a modifier and the register block the game wrote. The command buffer and the
// block are exact-size heap copies, so AddressSanitizer reports any write past `size` or read past
// the block. An accepted call must leave whole packets and nothing past its run; a refused one
// must leave the buffer as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "video_core/amdgpu/pm4.h"

namespace {

namespace G = Libraries::GnmDriver;

constexpr uint32_t kFill = 0xA5A5A5A5;

// Takes `bytes` from the input, zero past its end.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_{data}, size_{size} {}
    void Take(void* out, size_t bytes) {
        const size_t have = bytes < size_ ? bytes : size_;
        std::memset(out, 0, bytes);
        std::memcpy(out, data_, have);
        data_ += have;
        size_ -= have;
    }
    template <typename T>
    T Next() {
        T value;
        Take(&value, sizeof(value));
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// An exact-size copy of a block, or null.
template <typename Block>
std::unique_ptr<Block> MakeBlock(Input& input, bool null) {
    if (null) {
        return nullptr;
    }
    auto block = std::make_unique<Block>();
    input.Take(block.get(), sizeof(Block));
    return block;
}

template <typename Block, typename... Extra>
int32_t Call(int32_t (*fn)(uint32_t*, uint32_t, const Block*, Extra...), uint32_t* cmd,
             uint32_t size, Input& input, bool null, Extra... extra) {
    const std::unique_ptr<Block> block = MakeBlock<Block>(input, null);
    return fn(cmd, size, block.get(), extra...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size};
    const uint8_t pick = input.Next<uint8_t>();
    const uint8_t flags = input.Next<uint8_t>();
    const uint32_t reserved = input.Next<uint8_t>() % 48;
    const uint32_t extra = input.Next<uint32_t>();
    const bool null_block = (flags & 1) != 0;
    const bool null_cmd = (flags & 2) != 0;

    const std::unique_ptr<uint32_t[]> buffer(new uint32_t[reserved == 0 ? 1 : reserved]);
    for (uint32_t i = 0; i < reserved; ++i) {
        buffer[i] = kFill;
    }
    uint32_t* cmd = null_cmd ? nullptr : buffer.get();
    int32_t result = 0;
    uint32_t run = 0;
    switch (pick % 14) {
    case 0:
        run = G::kCsShaderRun;
        result = Call(G::sceGnmSetCsShader, cmd, reserved, input, null_block);
        break;
    case 1:
        run = G::kCsShaderRun;
        result = Call(G::sceGnmSetCsShaderWithModifier, cmd, reserved, input, null_block, extra);
        break;
    case 2:
        run = G::kEsShaderRun;
        result = Call(G::sceGnmSetEsShader, cmd, reserved, input, null_block, extra);
        break;
    case 3:
        run = G::kGsShaderRun;
        result = Call(G::sceGnmSetGsShader, cmd, reserved, input, null_block);
        break;
    case 4:
        run = G::kHsShaderRun;
        result = Call(G::sceGnmSetHsShader, cmd, reserved, input, null_block, extra);
        break;
    case 5:
        run = G::kLsShaderRun;
        result = Call(G::sceGnmSetLsShader, cmd, reserved, input, null_block, extra);
        break;
    case 6:
        run = G::kPsShaderRun;
        result = Call(G::sceGnmSetPsShader, cmd, reserved, input, null_block);
        break;
    case 7:
        run = G::kPsShaderRun;
        result = Call(G::sceGnmSetPsShader350, cmd, reserved, input, null_block);
        break;
    case 8:
        run = G::kVsShaderRun;
        result = Call(G::sceGnmSetVsShader, cmd, reserved, input, null_block, extra);
        break;
    case 9:
        run = G::kGsShaderRun;
        result = Call(G::sceGnmUpdateGsShader, cmd, reserved, input, null_block);
        break;
    case 10:
        run = G::kHsShaderRun;
        result = Call(G::sceGnmUpdateHsShader, cmd, reserved, input, null_block, extra);
        break;
    case 11:
        run = G::kPsShaderRun;
        result = Call(G::sceGnmUpdatePsShader, cmd, reserved, input, null_block);
        break;
    case 12:
        run = G::kPsShaderRun;
        result = Call(G::sceGnmUpdatePsShader350, cmd, reserved, input, null_block);
        break;
    default:
        run = G::kVsShaderRun;
        result = Call(G::sceGnmUpdateVsShader, cmd, reserved, input, null_block, extra);
        break;
    }

    if (result == -1) {
        for (uint32_t i = 0; i < reserved; ++i) {
            if (buffer[i] != kFill) {
                std::abort(); // a refusal wrote
            }
        }
        return 0;
    }
    if (result != 0 || null_cmd || reserved < run) {
        std::abort(); // accepted what it had no room for
    }
    uint32_t at = 0;
    while (at < run) {
        at += AmdGpu::PM4Type3Header{buffer[at]}.PacketDwords();
    }
    if (at != run) {
        std::abort(); // the run is not whole packets
    }
    for (uint32_t i = run; i < reserved; ++i) {
        if (buffer[i] != kFill) {
            std::abort(); // wrote past its run
        }
    }
    return 0;
}
