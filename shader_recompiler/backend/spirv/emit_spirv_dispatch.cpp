// EmitInst: one case per opcode of the IR's opcode list. Each case converts the arguments into
// the parameters its emitter's signature asks for, in argument order, calls the emitter and
// keeps the returned id as the instruction's definition.
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_atomic.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

template <IR::Opcode op>
struct EmitterOf {
    static constexpr std::nullptr_t function = nullptr;
};
#define DUSKREND_EMITTER_OF(name)                                                                  \
    template <>                                                                                    \
    struct EmitterOf<IR::Opcode::name> {                                                           \
        static constexpr auto function = &Emit##name;                                              \
    };
SPIRV_BUILT_EMITTERS(DUSKREND_EMITTER_OF)
SPIRV_BUILT_ATOMIC_EMITTERS(DUSKREND_EMITTER_OF)
#undef DUSKREND_EMITTER_OF

template <IR::Opcode op>
constexpr bool kHasEmitter =
    !std::is_same_v<std::remove_cv_t<decltype(EmitterOf<op>::function)>, std::nullptr_t>;

template <typename Param>
std::remove_cvref_t<Param> Convert(EmitContext& ctx, const IR::Value& arg) {
    using T = std::remove_cvref_t<Param>;
    if constexpr (std::is_same_v<T, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return static_cast<uint32_t>(arg.RawPayload());
    } else if constexpr (std::is_same_v<T, bool>) {
        return static_cast<uint8_t>(arg.RawPayload()) != 0;
    } else if constexpr (std::is_same_v<T, IR::Attribute>) {
        return arg.Attribute();
    } else if constexpr (std::is_same_v<T, IR::Patch>) {
        return arg.Patch();
    } else if constexpr (std::is_same_v<T, IR::ScalarReg>) {
        return arg.ScalarReg();
    } else {
        static_assert(std::is_same_v<T, IR::Value>, "no conversion for this parameter kind");
        return arg;
    }
}

template <IR::Opcode op, typename Result, typename... Params, size_t... I>
void Invoke(Result (*emitter)(EmitContext&, Params...), EmitContext& ctx, IR::Inst* inst,
            std::index_sequence<I...>) {
    static_assert(sizeof...(Params) <= IR::NumArgsOf(op), "emitter takes more than the opcode has");
    static_assert(std::is_void_v<Result> == (IR::TypeOf(op) == IR::Type::Void),
                  "emitter result does not match the opcode's result type");
    // Braced initialisation converts the arguments first to last.
    std::tuple<std::remove_cvref_t<Params>...> params{
        Convert<Params>(ctx, inst->Arg(I))...};
    if constexpr (std::is_void_v<Result>) {
        std::apply([&](auto&... p) { emitter(ctx, p...); }, params);
    } else {
        const Id id = std::apply([&](auto&... p) { return emitter(ctx, p...); }, params);
        inst->SetDefinition(id.value);
    }
}

template <IR::Opcode op, typename Result, typename... Params, size_t... I>
void InvokeWithInst(Result (*emitter)(EmitContext&, IR::Inst*, Params...), EmitContext& ctx,
                    IR::Inst* inst, std::index_sequence<I...>) {
    static_assert(op == IR::Opcode::Phi || sizeof...(Params) <= IR::NumArgsOf(op),
                  "emitter takes more than the opcode has");
    static_assert(std::is_void_v<Result> == (IR::TypeOf(op) == IR::Type::Void),
                  "emitter result does not match the opcode's result type");
    std::tuple<std::remove_cvref_t<Params>...> params{
        Convert<Params>(ctx, inst->Arg(I))...};
    if constexpr (std::is_void_v<Result>) {
        std::apply([&](auto&... p) { emitter(ctx, inst, p...); }, params);
    } else {
        const Id id = std::apply([&](auto&... p) { return emitter(ctx, inst, p...); }, params);
        inst->SetDefinition(id.value);
    }
}

// Emitters that take the instruction itself: the more specialised overload wins.
template <IR::Opcode op, typename Result, typename... Params>
void Route(Result (*emitter)(EmitContext&, IR::Inst*, Params...), EmitContext& ctx,
           IR::Inst* inst) {
    InvokeWithInst<op>(emitter, ctx, inst, std::index_sequence_for<Params...>{});
}

template <IR::Opcode op, typename Result, typename... Params>
void Route(Result (*emitter)(EmitContext&, Params...), EmitContext& ctx, IR::Inst* inst) {
    Invoke<op>(emitter, ctx, inst, std::index_sequence_for<Params...>{});
}

template <IR::Opcode op>
void Dispatch(EmitContext& ctx, IR::Inst* inst) {
    // Every opcode has its emitter; those the passes always remove stop naming themselves.
    static_assert(kHasEmitter<op>, "an IR opcode without a SPIR-V emitter");
    if constexpr (op == IR::Opcode::Void) {
        // Nothing is emitted and the definition stays.
    } else {
        Route<op>(EmitterOf<op>::function, ctx, inst);
    }
}

// Typed explicitly: deducing the type of hundreds of elements exceeds clang's fold limit.
constexpr std::array<bool, IR::kNumOpcodes> kBuilt = {
#define OPCODE(name, ...) kHasEmitter<IR::Opcode::name>,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

} // namespace

bool HasEmitter(IR::Opcode op) {
    const auto index = static_cast<size_t>(op);
    return index < kBuilt.size() && kBuilt[index];
}

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const IR::Opcode op = inst->GetOpcode();
    switch (op) {
#define OPCODE(name, ...)                                                                          \
    case IR::Opcode::name:                                                                         \
        return Dispatch<IR::Opcode::name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    // The name table ends with the list: a number past it is shown as such.
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<uint32_t>(op));
}

} // namespace Shader::Backend::SPIRV
