/*
 * Turns the LDS traffic of tessellation shaders into reads and writes of control point attributes
 * and patch constants. TessellationPreprocess must run first: it locates the constant buffer
 * behind the LDS addresses, stores its strides in RuntimeInfo, and marks each LDS access reached
 * from a region base by adding a region tag to its flags. It then replaces strides and bases with
 * immediates and folds the addresses. HullShaderTransform and DomainShaderTransform later read
 * those tags through GetAttributeRegionKind and split the remaining address by the stride into
 * control point, attribute and component. Hull shaders also get their tessellation factor stores
 * rewritten and, in the pass-through layout, a copy of the inputs to the outputs.
 */
#include "shader_recompiler/ir/passes/hull_shader_transform.h"

#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Both the length of the array read from the constant buffer and the bound for the dword index of
// a constant read.
constexpr uint32_t kTessConstantDwords = 9;

// With table equal to kTessConstantsInUserData, location is the user-data register where the V#
// starts. Otherwise table is the register holding the pointer and location is the dword offset
// behind it.
struct TessConstantsLocation {
    uint32_t table;
    uint32_t location;
    friend bool operator==(const TessConstantsLocation&, const TessConstantsLocation&) = default;
};

// All four opcodes carry their address in argument 0, which the callers rely on.
bool IsLdsAccess(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
        return true;
    default:
        return false;
    }
}

bool IsInst(const IR::Value& value, Opcode op) {
    return !value.IsImmediate() && value.InstPtr()->GetOpcode() == op;
}

// Gives the register only for a direct GetUserData with an immediate scalar register. Anything
// computed yields nullopt, so the sharp match fails instead of recording a wrong location.
std::optional<uint32_t> UserDataRegister(const IR::Value& value) {
    if (!IsInst(value, Opcode::GetUserData)) {
        return std::nullopt;
    }
    const IR::Value reg = value.InstPtr()->Arg(0);
    if (!reg.IsImmediate() || reg.Type() != IR::Type::ScalarReg) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(reg.ScalarReg());
}

// The two shapes of the constants' V#: in user data, or behind a pointer in user data.
std::optional<TessConstantsLocation> MatchTessConstantSharp(const IR::Value& handle) {
    if (!IsInst(handle, Opcode::CompositeConstructU32x4)) {
        return std::nullopt;
    }
    // Only the first dword of the V# is matched; the other three are not compared.
    const IR::Value first = handle.InstPtr()->Arg(0);
    if (const std::optional<uint32_t> reg = UserDataRegister(first)) {
        return TessConstantsLocation{kTessConstantsInUserData, *reg};
    }
    if (!IsInst(first, Opcode::ReadConst)) {
        return std::nullopt;
    }
    // Here too the low half of the pointer stands for the whole. A first dword of ReadConst({user
    // data 4, ...}, 8) gives table 4 and location 8.
    const IR::Value pointer = first.InstPtr()->Arg(0);
    const IR::Value offset = first.InstPtr()->Arg(1);
    if (!IsInst(pointer, Opcode::CompositeConstructU32x2) || !offset.IsImmediate()) {
        return std::nullopt;
    }
    const std::optional<uint32_t> reg = UserDataRegister(pointer.InstPtr()->Arg(0));
    if (!reg) {
        return std::nullopt;
    }
    return TessConstantsLocation{*reg, offset.U32()};
}

// A ReadConstBuffer the address is built from, searched breadth-first through the arguments.
IR::Inst* FindConstBufferRead(const IR::Value& address) {
    if (address.IsImmediate()) {
        return nullptr;
    }
    std::deque<IR::Inst*> queue{address.InstPtr()};
    // Phis can make the argument graph cyclic, so each instruction enters the queue at most once.
    std::unordered_set<IR::Inst*> seen{address.InstPtr()};
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        // Arguments are queued from last to first. When two constant reads lie at the same depth
        // under one instruction, the one in the later argument is therefore returned.
        for (size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && seen.insert(arg.InstPtr()).second) {
                queue.push_back(arg.InstPtr());
            }
        }
    }
    return nullptr;
}

// The last walk that passed through a phi, and the operand by which the phi was first entered. The
// operand is not updated on later visits, because it is what later walks are compared with.
struct PhiVisit {
    uint32_t generation;
    uint32_t operand;
};

// Follows the users of a region base forward until they reach LDS addresses, and tags those
// accesses with the region. One walker has to serve all the bases of a program: a phi that selects
// between two bases is noticed only by comparing walks.
class TessConstantWalker {
public:
    // Must run while the read still has its users, so before they are given a replacement value.
    // Raising the generation at the end makes the marks of this walk stale without clearing the
    // maps.
    void Walk(IR::Inst& read, AttributeRegion region) {
        for (const IR::Use& use : std::vector<IR::Use>(read.Uses().begin(), read.Uses().end())) {
            Visit(use, region, false);
        }
        ++generation;
    }

private:
    void WalkOn(IR::Inst& user, AttributeRegion region, bool ambiguous) {
        const std::vector<IR::Use> uses(user.Uses().begin(), user.Uses().end());
        for (const IR::Use& use : uses) {
            Visit(use, region, ambiguous);
        }
    }

    // Whether `user` was reached in this walk already, with this ambiguity; marks it.
    bool SeenInThisWalk(IR::Inst& user, bool ambiguous) {
        // The two states are marked separately. A user already passed on an unambiguous path is
        // walked again when an ambiguous path reaches it, so the assertion at the LDS access
        // behind it can still fire.
        const uint32_t bit = ambiguous ? 2 : 1;
        const auto it = seen.try_emplace(&user, Seen{generation, 0}).first;
        // An entry left by an earlier walk is reset on first contact, since its mask says nothing
        // about the current one.
        if (it->second.generation != generation) {
            it->second = Seen{generation, 0};
        }
        const bool was = (it->second.mask & bit) != 0;
        it->second.mask |= bit;
        return was;
    }

    void Visit(const IR::Use& use, AttributeRegion region, bool ambiguous) {
        IR::Inst& user = *use.user;
        if (IsLdsAccess(user) && use.operand == 0) {
            // One tag per walk, however many paths reach the address.
            ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                       IR::NameOf(user.GetOpcode()));
            if (!SeenInThisWalk(user, false)) {
                // The tag is added, not assigned, so bases summed into one address by separate
                // walks accumulate. GetAttributeRegionKind stops on sums above 2.
                user.SetFlags(user.Flags() + static_cast<uint32_t>(region));
            }
            // The walk ends at the access: a value loaded from LDS is not followed as if it were
            // still an address.
            return;
        }
        if (user.GetOpcode() != Opcode::Phi) {
            // Shared users are walked once per walk: paths through a chain of shared values
            // would otherwise multiply.
            if (SeenInThisWalk(user, ambiguous)) {
                return;
            }
        } else {
            // Entries outlive the walk on purpose. If one base enters a phi through operand 0 and
            // a later base through operand 1, the address lies in one region or the other
            // depending on the path taken, so it is ambiguous. If both enter through operand 0,
            // they were combined before the phi and the tags simply add up.
            const auto [it, inserted] = phis.try_emplace(&user, PhiVisit{generation, use.operand});
            if (!inserted) {
                PhiVisit& visit = it->second;
                ASSERT(visit.generation <= generation);
                // A second arrival in the same walk ends here, whichever operand it uses. This
                // also stops the recursion in loops.
                if (visit.generation == generation) {
                    return;
                }
                visit.generation = generation;
                ambiguous = ambiguous || visit.operand != use.operand;
            }
        }
        WalkOn(user, region, ambiguous);
    }

    struct Seen {
        uint32_t generation;
        uint32_t mask; // 1: reached unambiguous, 2: reached ambiguous
    };
    std::unordered_map<IR::Inst*, PhiVisit> phis;
    std::unordered_map<IR::Inst*, Seen> seen;
    uint32_t generation = 1;
};

// Copies the strides from the constant buffer into the part of RuntimeInfo that belongs to the
// stage. TessellationPreprocess records the buffer's location in Info before each call.
void ReadConstants(const IR::Program& program, RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    const std::array<uint32_t, kTessConstantDwords> constants = ReadTessConstantBuffer(info);
    // The strides divide the rewritten addresses: a zero one would fold into a division by 0.
    const auto check = [&](uint32_t dword, const char* what) {
        ASSERT_MSG(constants[dword] != 0,
                   "Shader {:#x}: the tessellation constants give an {} control point stride "
                   "of 0 (dword {})",
                   info.pgm_hash, what, dword);
        return constants[dword];
    };
    // Only the strides that the stage divides by are checked. The output base may be 0, and
    // IsPassThroughLayout tests for exactly that.
    if (runtime_info.sw_stage == SwStage::TessellationControl) {
        runtime_info.tcs_info.input_cp_stride = check(0, "input");
        runtime_info.tcs_info.output_cp_stride = check(1, "output");
        runtime_info.tcs_info.output_base = constants[3];
    } else if (runtime_info.sw_stage == SwStage::TessellationEval) {
        runtime_info.tes_info.output_cp_stride = check(1, "output");
    }
}

} // namespace

// Meaningful only after ReadConstants has filled in the strides and the output base. Equal strides
// of 32, an output base of 0 and one output control point qualify; an output base of 64 does not.
bool IsPassThroughLayout(const RuntimeInfo& runtime_info) {
    const TessControlRuntimeInfo& tcs = runtime_info.tcs_info;
    return runtime_info.sw_stage == SwStage::TessellationControl && tcs.output_base == 0 &&
           tcs.input_cp_stride == tcs.output_cp_stride && tcs.num_output_cp == 1;
}

// Decodes the tag that TessConstantWalker left in the flags. An access that no region base reached
// still has flags 0 and counts as input control points, so calling this before
// TessellationPreprocess would make untagged accesses look like inputs.
AttributeRegion GetAttributeRegionKind(const IR::Inst& inst, const Info& info,
                                       const RuntimeInfo& runtime_info) {
    const uint64_t flags = inst.Flags();
    if (flags == 0) {
        return AttributeRegion::InputCP;
    }
    // In the pass-through layout the single accepted tag, 1, stands for patch constants, so
    // own-output control points are not a possible result here.
    if (info.sw_stage == SwStage::TessellationControl && IsPassThroughLayout(runtime_info)) {
        ASSERT_MSG(flags == 1, "Shader {:#x}: LDS region tag {} in the pass-through layout",
                   info.pgm_hash, flags);
        return AttributeRegion::PatchConst;
    }
    ASSERT_MSG(flags <= 2, "Shader {:#x}: LDS region tag {} (an address on two region bases)",
               info.pgm_hash, flags);
    return static_cast<AttributeRegion>(flags);
}

namespace {

// Recognises a term by its shape: the stride itself, a product with the stride as a factor, or the
// low 24 bits of either. With stride 32, x * 32 matches, but the immediate 64 does not. A missed
// multiple only leaves a longer expression, because the caller still takes the remainder.
bool IsStrideMultiple(const IR::Value& term, uint32_t stride) {
    if (term.IsImmediate()) {
        return term.Type() == IR::Type::U32 && term.U32() == stride;
    }
    const IR::Inst& inst = *term.InstPtr();
    switch (inst.GetOpcode()) {
    case Opcode::IMul32:
        return IsStrideMultiple(inst.Arg(0), stride) || IsStrideMultiple(inst.Arg(1), stride);
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        const IR::Value offset = inst.Arg(1);
        const IR::Value count = inst.Arg(2);
        return offset.IsImmediate() && offset.U32() == 0 && count.IsImmediate() &&
               count.U32() == 24 && IsStrideMultiple(inst.Arg(0), stride);
    }
    default:
        return false;
    }
}

// Flattens a tree of additions from left to right. A value added twice is listed twice, so adding
// the list up again gives the same sum.
void CollectTerms(const IR::Value& value, std::vector<IR::Value>& terms) {
    if (IsInst(value, Opcode::IAdd32)) {
        CollectTerms(value.InstPtr()->Arg(0), terms);
        CollectTerms(value.InstPtr()->Arg(1), terms);
        return;
    }
    terms.push_back(value);
}

} // namespace

// Drops the terms that cannot change the remainder by the stride, so that the offset can become a
// constant. With stride 32, id * 32 + 20 becomes 0 + 20. The result is fit only for a remainder by
// that same stride: the control point index is in the dropped terms.
IR::U32 StripStrideMultiples(IR::IREmitter& ir, const IR::U32& address, uint32_t stride) {
    std::vector<IR::Value> terms;
    CollectTerms(address, terms);
    bool any = false;
    for (const IR::Value& term : terms) {
        any = any || IsStrideMultiple(term, stride);
    }
    // With nothing to drop, the address is returned as it is and no instructions are added.
    if (!any) {
        return address;
    }
    IR::U32 sum = ir.Imm32(0u);
    for (const IR::Value& term : terms) {
        if (!IsStrideMultiple(term, stride)) {
            sum = IR::U32{ir.IAdd(sum, IR::U32{term})};
        }
    }
    return sum;
}

// Splits a byte address into control point, 16-byte attribute and 4-byte component. With stride
// 32, address 84 gives control point 2, offset 20, attribute 1 and component 1. The stride must
// not be 0, which ReadConstants checks. With own_outputs the value comes from the hull shader's
// outputs, otherwise from the stage's input control points.
IR::F32 LdsAddressToAttribute(IR::IREmitter& ir, const IR::U32& address, uint32_t stride,
                              uint32_t dword, bool own_outputs) {
    // The second dword of a 64-bit access is moved before the split, so that it carries into the
    // next attribute: address 12 becomes 16, which is attribute 1, component 0, and not a fifth
    // component of attribute 0.
    const IR::U32 a = dword == 1 ? IR::U32{ir.IAdd(address, ir.Imm32(4u))} : address;
    // The division needs the full address, since the stride multiples are what select the control
    // point.
    const IR::U32 control_point = ir.IDiv(a, ir.Imm32(stride));
    const IR::U32 offset = ir.IMod(StripStrideMultiples(ir, a, stride), ir.Imm32(stride));
    const IR::U32 attribute = IR::U32{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const IR::U32 component =
        IR::U32{ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
    return own_outputs ? ir.ReadTcsGenericOuputAttribute(control_point, attribute, component)
                       : ir.GetTessGenericAttribute(control_point, attribute, component);
}

// Prepares a tessellation shader for the two transforms below. The order of the steps matters: the
// location must be known before constant reads can be recognised, users must be tagged before the
// bases disappear, and folding comes last so that it sees all the replaced values.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    // 1. The V#, from the first constants-based LDS address of each block.
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (!IsLdsAccess(inst)) {
                continue;
            }
            IR::Inst* const read = FindConstBufferRead(inst.Arg(0));
            // An address without a constant read gives no hint of the buffer's location, so the
            // search goes on to the next access in the block.
            if (!read) {
                continue;
            }
            const std::optional<TessConstantsLocation> found =
                MatchTessConstantSharp(read->Arg(0));
            ASSERT_MSG(found.has_value(), "Shader {:#x}: Failed to match tess constant sharp",
                       info.pgm_hash);
            const TessConstantsLocation known{info.tess_constants_table,
                                              static_cast<uint32_t>(info.tess_constants_location)};
            // A negative location means that none has been found yet. After that, each further
            // block must lead to the same V#, as only one set of constants is kept.
            ASSERT_MSG(info.tess_constants_location < 0 || known == *found,
                       "Shader {:#x}: TessConstants V# is ambiguous", info.pgm_hash);
            info.tess_constants_table = found->table;
            info.tess_constants_location = static_cast<int32_t>(found->location);
            ReadConstants(program, runtime_info);
            break;
        }
    }
    // The strides are known only through such an address, so a shader without one cannot be
    // transformed and stops here.
    ASSERT_MSG(info.tess_constants_location >= 0,
               "Shader {:#x}: no LDS address uses the tessellation constants", info.pgm_hash);
    const TessConstantsLocation location{info.tess_constants_table,
                                         static_cast<uint32_t>(info.tess_constants_location)};
    const std::array<uint32_t, kTessConstantDwords> constants = ReadTessConstantBuffer(info);
    const bool control = info.sw_stage == SwStage::TessellationControl;
    // 3. The constant reads: strides become their values, region bases 0 once their users are
    // tagged.
    TessConstantWalker walker;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            // A handle that does not match yields nullopt, which never equals the location, so
            // reads of other constant buffers are left alone.
            if (inst.GetOpcode() != Opcode::ReadConstBuffer ||
                MatchTessConstantSharp(inst.Arg(0)) != location) {
                continue;
            }
            const IR::Value index = inst.Arg(1);
            ASSERT_MSG(index.IsImmediate(),
                       "Shader {:#x}: Tessellation constant read with dynamic index",
                       info.pgm_hash);
            const uint32_t dword = index.U32();
            ASSERT_MSG(dword < kTessConstantDwords,
                       "Shader {:#x}: tessellation constant dword {} of {}", info.pgm_hash, dword,
                       kTessConstantDwords);
            switch (dword) {
            case 0:
                ASSERT_MSG(control, "Shader {:#x}: input stride read outside the control stage",
                           info.pgm_hash);
                inst.ReplaceUsesWith(IR::Value{constants[0]});
                break;
            case 1:
                inst.ReplaceUsesWith(IR::Value{constants[1]});
                break;
            case 2:
            case 3:
                // The walk follows the users of this read, and ReplaceUsesWith takes them away, so
                // the two calls cannot be swapped. With the base at 0 the address is relative to
                // its region: base + id * 32 + 16 becomes id * 32 + 16.
                walker.Walk(inst, AttributeRegion::OutputCP);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            case 5:
                walker.Walk(inst, AttributeRegion::PatchConst);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            // Dwords 4, 6, 7 and 8 are neither strides nor region bases here and stay ordinary
            // buffer reads.
            default:
                break;
            }
        }
    }
    // 4. The packed hull invocation info: patch id within the group, and the invocation id.
    if (control) {
        for (IR::Block* const block : program.blocks) {
            for (IR::Inst& inst : block->Instructions()) {
                if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                    continue;
                }
                const IR::Value base = inst.Arg(0);
                if (!IsInst(base, Opcode::GetAttributeU32) ||
                    base.InstPtr()->Arg(0).Attribute() != IR::Attribute::PackedHullInvocationInfo) {
                    continue;
                }
                const IR::Value offset = inst.Arg(1);
                const IR::Value count = inst.Arg(2);
                if (!offset.IsImmediate() || !count.IsImmediate()) {
                    continue;
                }
                // With the patch id fixed at 0, address terms scaled by it fold away and the rest
                // is relative to the current patch.
                if (offset.U32() == 0 && count.U32() == 8) {
                    inst.ReplaceUsesWith(IR::Value{0u});
                } else if (offset.U32() == 8 && count.U32() == 5) {
                    // The guest shader has a single output control point in this layout, so its id
                    // is the constant 0. The host's InvocationId is used by AddPassThroughCopy
                    // instead.
                    if (IsPassThroughLayout(runtime_info)) {
                        inst.ReplaceUsesWith(IR::Value{0u});
                    } else {
                        IR::IREmitter ir{inst};
                        inst.ReplaceUsesWith(ir.GetAttributeU32(IR::Attribute::InvocationId));
                    }
                }
            }
        }
    }
    // 5. Fold the replaced values into the addresses.
    ConstantPropagationPass(program.post_order_blocks);
}

namespace {

// The patch slot of a patch-constant dword at LDS byte `address`: the host passes 30
// four-component patch attributes.
IR::Patch PatchConstant(uint32_t address, uint32_t dword, const Info& info) {
    constexpr uint32_t kHostPatchComponents = 120;
    // Byte 36 with dword 1 gives component 1 + 9 = 10, which is component 2 of patch attribute 2.
    // The region base was already replaced by 0, so the address counts from the start of the patch
    // constants.
    const uint64_t component = uint64_t{dword} + address / 4;
    ASSERT_MSG(component < kHostPatchComponents,
               "Shader {:#x}: patch constant at LDS byte {} beyond the {} components the host "
               "passes",
               info.pgm_hash, address + 4 * dword, kHostPatchComponents);
    return IR::PatchComponent(component);
}

// The tessellation-level slot of factor dword w, by domain (0 isolines, 1 triangles, 2 quads).
IR::Patch FactorSlot(uint32_t domain, uint32_t w, uint64_t pgm_hash) {
    using IR::Patch;
    // Each table is in the order of the factor dwords. The domain decides the meaning: dword 3 is
    // the bottom edge of a quad but the interior level of a triangle.
    static constexpr Patch kQuad[] = {
        Patch::TessellationLodLeft,      Patch::TessellationLodTop,
        Patch::TessellationLodRight,     Patch::TessellationLodBottom,
        Patch::TessellationLodInteriorU, Patch::TessellationLodInteriorV};
    static constexpr Patch kTriangle[] = {Patch::TessellationLodLeft, Patch::TessellationLodTop,
                                          Patch::TessellationLodRight,
                                          Patch::TessellationLodInteriorU};
    static constexpr Patch kIsoline[] = {Patch::TessellationLodLeft, Patch::TessellationLodTop};
    std::span<const Patch> slots;
    switch (domain) {
    case 0:
        slots = kIsoline;
        break;
    case 1:
        slots = kTriangle;
        break;
    case 2:
        slots = kQuad;
        break;
    default:
        UNREACHABLE_MSG("Shader {:#x}: tessellation domain {}", pgm_hash, domain);
    }
    // The table lengths give the limits of 2, 4 and 6 factors, so dword 4 of a triangle stops
    // instead of reading past its table.
    ASSERT_MSG(w < slots.size(),
               "Shader {:#x}: tessellation factor {} beyond the {} of domain {}", pgm_hash, w,
               slots.size(), domain);
    return slots[w];
}

// When the integer is itself a bit cast of a float, that float is used directly and no cast back
// is added.
IR::F32 AsF32(IR::IREmitter& ir, const IR::Value& value) {
    if (IsInst(value, Opcode::BitCastU32F32)) {
        return IR::F32{value.InstPtr()->Arg(0)};
    }
    return ir.BitCastF32U32(IR::U32{value});
}

// Writes one dword of an LDS store. For a 64-bit store the caller passes dword 0 and then 1, each
// with its own half of the value but the same unshifted address.
void HullWrite(IR::IREmitter& ir, IR::Inst& inst, const IR::U32& address, const IR::U32& value,
               AttributeRegion region, uint32_t dword, const Info& info,
               const RuntimeInfo& runtime_info) {
    const IR::F32 f = ir.BitCastF32U32(value);
    switch (region) {
    case AttributeRegion::OutputCP: {
        const uint32_t stride = runtime_info.tcs_info.output_cp_stride;
        const IR::U32 a = dword == 1 ? IR::U32{ir.IAdd(address, ir.Imm32(4u))} : address;
        // The same split as in LdsAddressToAttribute, but without a control point index:
        // SetTcsGenericAttribute takes only attribute and component, as an invocation writes its
        // own control point.
        const IR::U32 offset = ir.IMod(StripStrideMultiples(ir, a, stride), ir.Imm32(stride));
        const IR::U32 attribute = IR::U32{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
        const IR::U32 component = IR::U32{
            ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
        ir.SetTcsGenericAttribute(f, attribute, component);
        break;
    }
    case AttributeRegion::PatchConst:
        // Patch slots are chosen at compile time, so the address must have folded to a constant by
        // now.
        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                   IR::NameOf(inst.GetOpcode()));
        ir.SetPatch(PatchConstant(address.U32(), dword, info), f);
        break;
    case AttributeRegion::InputCP:
        ASSERT_MSG(false, "Shader {:#x}: a hull-stage LDS write to the input control points",
                   info.pgm_hash);
        break;
    }
}

// A store into the tessellation-factor buffer becomes tessellation-level writes.
void RewriteFactorStore(IR::Inst& inst, const Info& info, const RuntimeInfo& runtime_info) {
    const IR::Value address = inst.Arg(1);
    ASSERT_MSG(IsInst(address, Opcode::CompositeConstructU32x3),
               "Shader {:#x}: a buffer store whose address is not index, voffset, soffset",
               info.pgm_hash);
    const IR::Inst& parts = *address.InstPtr();
    const IR::Value soffset = parts.Arg(2);
    // The scalar offset identifies the factor buffer. A store with any other base is an ordinary
    // one and stays as it is.
    if (!IsInst(soffset, Opcode::GetAttributeU32) ||
        soffset.InstPtr()->Arg(0).Attribute() != IR::Attribute::TessFactorsBufferBase) {
        return;
    }
    const IR::Value index = parts.Arg(0);
    const IR::Value voffset = parts.Arg(1);
    ASSERT_MSG(index.IsImmediate() && index.U32() == 0 && voffset.IsImmediate(),
               "unhandled pattern in tess factor store");
    // Both offsets are in bytes: an instruction offset of 8 and a voffset of 8 give factor dword
    // 4.
    const uint32_t w = (inst.Flags<IR::BufferInstInfo>().offset + voffset.U32()) / 4;
    const uint32_t domain = static_cast<uint32_t>(runtime_info.tcs_info.tess_type);
    IR::IREmitter ir{inst};
    const IR::Value data = inst.Arg(2);
    uint32_t count = 1;
    switch (inst.GetOpcode()) {
    case Opcode::StoreBufferU32x2:
        count = 2;
        break;
    case Opcode::StoreBufferU32x3:
        count = 3;
        break;
    case Opcode::StoreBufferU32x4:
        count = 4;
        break;
    default:
        break;
    }
    if (count == 1) {
        ir.SetPatch(FactorSlot(domain, w, info.pgm_hash), AsF32(ir, data));
    } else {
        // A wide store is taken apart through the operands of its composite, one factor per
        // operand, so data of any other form cannot be handled.
        const bool composite = IsInst(data, Opcode::CompositeConstructU32x2) ||
                               IsInst(data, Opcode::CompositeConstructU32x3) ||
                               IsInst(data, Opcode::CompositeConstructU32x4);
        ASSERT_MSG(composite, "Shader {:#x}: a wide tessellation factor store of no composite",
                   info.pgm_hash);
        for (uint32_t i = 0; i < count; ++i) {
            ir.SetPatch(FactorSlot(domain, w + i, info.pgm_hash),
                        AsF32(ir, data.InstPtr()->Arg(i)));
        }
    }
    // The factors now travel as patch outputs, so the buffer store itself is dropped.
    inst.Invalidate();
}

// Gives each host invocation a copy of the input control point with its own id as its output. It
// uses the input stride, which equals the output stride in this layout.
void AddPassThroughCopy(IR::Program& program, const RuntimeInfo& runtime_info) {
    IR::Block& first = *program.blocks.front();
    auto it = first.Instructions().begin();
    while (it != first.Instructions().end() && it->GetOpcode() != Opcode::Prologue) {
        ++it;
    }
    ASSERT_MSG(it != first.Instructions().end(), "pass-through hull shader without a prologue");
    // Steps past the prologue to the instruction after it. That instruction must exist, because
    // the insertion point below is taken one position beyond it.
    ++it;
    ASSERT_MSG(it != first.Instructions().end(),
               "pass-through hull shader with nothing after its prologue");
    IR::IREmitter ir{first, std::next(it)};
    const IR::U32 id = ir.GetAttributeU32(IR::Attribute::InvocationId);
    // Rounds up to whole attributes: a stride of 20 bytes copies 2 attributes, or 8 components.
    const uint32_t attributes = (runtime_info.tcs_info.input_cp_stride + 15) / 16;
    for (uint32_t i = 0; i < attributes; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
            ir.SetTcsGenericAttribute(ir.GetTessGenericAttribute(id, ir.Imm32(i), ir.Imm32(j)),
                                      ir.Imm32(i), ir.Imm32(j));
        }
    }
}

} // namespace

// Rewrites the hull stage's memory accesses after TessellationPreprocess. Each replacement is
// emitted at the old instruction, whose uses are redirected where it has a result, and then the
// old instruction is invalidated.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            switch (op) {
            case Opcode::LoadSharedU32:
            case Opcode::LoadSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConst,
                           "Unhandled read of patchconst attribute in hull shader");
                // The region selects both the stride and the kind of read. Reading back the
                // shader's own outputs uses the output stride, which may differ from the input
                // one.
                const bool own = region == AttributeRegion::OutputCP;
                const uint32_t stride = own ? runtime_info.tcs_info.output_cp_stride
                                            : runtime_info.tcs_info.input_cp_stride;
                IR::IREmitter ir{inst};
                const IR::U32 address{inst.Arg(0)};
                // A 64-bit load is two separate component reads, packed together with the lower
                // address in the low half.
                IR::U32 values[2];
                const uint32_t dwords = op == Opcode::LoadSharedU64 ? 2 : 1;
                for (uint32_t n = 0; n < dwords; ++n) {
                    values[n] =
                        ir.BitCastU32F32(LdsAddressToAttribute(ir, address, stride, n, own));
                }
                if (dwords == 1) {
                    inst.ReplaceUsesWith(values[0]);
                } else {
                    inst.ReplaceUsesWith(
                        ir.PackUint2x32(ir.CompositeConstruct(values[0], values[1])));
                }
                inst.Invalidate();
                break;
            }
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                IR::IREmitter ir{inst};
                const IR::U32 address{inst.Arg(0)};
                if (op == Opcode::WriteSharedU32) {
                    HullWrite(ir, inst, address, IR::U32{inst.Arg(1)}, region, 0, info,
                              runtime_info);
                } else {
                    const IR::Value pair = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                    for (uint32_t n = 0; n < 2; ++n) {
                        HullWrite(ir, inst, address, IR::U32{ir.CompositeExtract(pair, n)}, region,
                                  n, info, runtime_info);
                    }
                }
                inst.Invalidate();
                break;
            }
            case Opcode::StoreBufferU32:
            case Opcode::StoreBufferU32x2:
            case Opcode::StoreBufferU32x3:
            case Opcode::StoreBufferU32x4:
                RewriteFactorStore(inst, info, runtime_info);
                break;
            default:
                break;
            }
        }
    }
    // In this layout no tagged store counts as an output control point, so the shader's own LDS
    // writes supply no control point outputs. The copy provides them.
    if (IsPassThroughLayout(runtime_info)) {
        AddPassThroughCopy(program, runtime_info);
    }
}

// The evaluation stage only reads: output control points of the hull stage arrive as its inputs,
// and patch constants as patch attributes. Other opcodes, LDS writes included, are not touched.
void DomainShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
            // Tag 0 means that the address used neither region base. No region can be assumed for
            // it in this stage, so it stops.
            ASSERT_MSG(region != AttributeRegion::InputCP,
                       "Shader {:#x}: an evaluation-stage LDS read outside the output control "
                       "points and patch constants",
                       info.pgm_hash);
            IR::IREmitter ir{inst};
            const IR::U32 address{inst.Arg(0)};
            const uint32_t dwords = op == Opcode::LoadSharedU64 ? 2 : 1;
            IR::U32 values[2];
            for (uint32_t n = 0; n < dwords; ++n) {
                IR::F32 value;
                if (region == AttributeRegion::OutputCP) {
                    const uint32_t stride = runtime_info.tes_info.output_cp_stride;
                    // What the hull stage wrote are inputs here, hence own_outputs is false, while
                    // the stride is still the hull stage's output stride.
                    value = LdsAddressToAttribute(ir, address, stride, n, false);
                } else {
                    // As for hull writes, the patch slot has to be known at compile time; the
                    // dword number n then picks the next component for the high half of a 64-bit
                    // load.
                    ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                               IR::NameOf(op));
                    value = ir.GetPatch(PatchConstant(address.U32(), n, info));
                }
                values[n] = ir.BitCastU32F32(value);
            }
            if (dwords == 1) {
                inst.ReplaceUsesWith(values[0]);
            } else {
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(values[0], values[1])));
            }
            inst.Invalidate();
        }
    }
}

} // namespace Shader::Optimization
