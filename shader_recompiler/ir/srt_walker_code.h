#pragma once
// The process-wide SRT walker code: generated walkers and walkers loaded from the disk shader
// store live in one append-only buffer, mapped writable at one address and executable at
// another. Stored code runs only after its every instruction was checked to be one the
// generator emits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include "shader_recompiler/info.h"

namespace Platform {
struct ThreadContext;
}

namespace Shader {

// Bytes of the code buffer; appends beyond it fail (the compilation or the load).
inline constexpr size_t kSrtCodeBufferSize = 32u << 20;

struct AppendedSrtWalker {
    SrtWalker walker = nullptr; // null when refused
    std::string error;          // why it was refused
};

// Puts stored walker code into the buffer. `flat_buffer_size` is the stored record's: the code
// may write only flat-buffer words 16 to flat_buffer_size - 1. Code with any instruction the
// generator does not emit, or that does not fit, is refused with the reason.
AppendedSrtWalker AppendSrtWalkerCode(std::span<const uint8_t> code, uint32_t flat_buffer_size);

// Empty when the bytes are walker code writing only the flat-buffer words of that size; else the
// first reason they are not.
std::string CheckSrtWalkerCode(std::span<const uint8_t> code, uint32_t flat_buffer_size);

// Appends checked generated code; throws Optimization::SrtWalkerError when the buffer is full.
SrtWalker AppendGeneratedSrtWalker(std::span<const uint8_t> code);

// The guest range the walkers follow table pointers into: a pointer or word outside it reads
// as 0. The runtime's guest range until set otherwise.
void SetSrtGuestRange(uint64_t begin, uint64_t end);

// Runs the walker on the flat buffer, whose first 16 words hold the user data. Words it could
// not read (outside the guest range, or on an unmapped page) are left 0; returns their count
// and the last address that could not be read.
struct SrtWalkerResult {
    uint32_t unread_words = 0;
    uint64_t unread_address = 0;
};
SrtWalkerResult RunSrtWalker(SrtWalker walker, uint32_t* flat_buffer);

// The access-violation handler of the walkers: a fault of a walker run by RunSrtWalker on this
// thread, on one of its guest-memory loads, resumes after the load with the loaded register 0
// and the word counted as unread. Code is never modified. Async-signal-safe.
bool SrtWalkerSignalHandler(Platform::ThreadContext* context, uint64_t fault_address);

// The walker's instructions in Intel syntax, one line each with its address (the dump format).
std::string DisassembleSrtWalker(std::span<const uint8_t> code, uint64_t address);

// The executable range holding walker code so far.
std::span<const uint8_t> SrtWalkerCodeRange();

} // namespace Shader
