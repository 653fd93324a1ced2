#pragma once
// User-data flattening: the shader's reads of guest-memory tables reached through pointers in
// its user data become reads of the flat user-data buffer, and an SRT walker (generated host
// code) copies the current guest values into that buffer before draws.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <boost/container/small_vector.hpp>
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_gvn_table.h"

namespace Shader {
struct Info;
}

namespace Shader::Optimization {

// The first flat-buffer dword after the 16 user-data registers, and the last slot: 0xFFFF is
// the "no location" of resource bindings, and the buffer size must still fit 16 bits.
inline constexpr uint16_t kFirstFlatSlot = 16;
inline constexpr uint32_t kLastFlatSlot = 0xFFFE;

// A compilation that cannot get a walker (slots or code buffer exhausted); thrown out of
// TranslateProgram like the other resource limits.
class SrtWalkerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PointerReadEntry {
    IR::Value offset; // dword offset in the table: an immediate or an instruction
    IR::Inst* read = nullptr;
};
using PointerReadList = boost::container::small_vector<PointerReadEntry, 8>;

struct FlattenPassState {
    IR::SrtGvnTable gvn_table;
    std::unordered_map<IR::Inst*, PointerReadList> pointer_reads;
    std::map<uint32_t, IR::Inst*> root_pointers; // user-data register -> GetUserData
    std::unordered_map<uint32_t, IR::Inst*> canonical_reads;
    uint32_t next_slot = kFirstFlatSlot; // wider than a slot: running past 0xFFFF is caught
    // Position of every instruction (block order, then place in block), for offset order.
    std::unordered_map<const IR::Inst*, uint64_t> positions;

    // The canonical instruction of a value number, entered when absent (first met wins).
    IR::Inst* Canonical(IR::Inst* inst);
};

void FlattenExtendedUserdataPass(IR::Program& program);

// The 16-bit flat-buffer slot of a ReadConst (flags bits 0-15) or ReadConstBuffer (bits 48-63);
// any other opcode stops.
void SetFlatbufOffset(IR::Inst& inst, uint16_t slot);
uint16_t GetFlatbufOffset(const IR::Inst& inst);

// Folds lo = IAdd32(base_lo, off), hi = IAdd32(base_hi, SelectU32(c, 1, 0)) of a ReadConst's
// address into the dword offsets of every read through that address.
void SimplifyReadConstAddressAdd(IR::Inst& read);

// Emits the walker of the pointer tree in `state` into the process-wide code buffer and sets
// srt_walker, srt_walker_size and flat_buffer_size; gives every reached read its slot.
void GenerateSrtProgram(Info& info, FlattenPassState& state);

} // namespace Shader::Optimization
