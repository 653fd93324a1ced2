#pragma once
// SpirvBuilder::Module: an in-memory SPIR-V assembler. Instructions are added one call
// at a time in any order; each goes to the stream of its section of the logical layout,
// and Assemble() joins header, generated preamble and streams into the module's words.
// Types and constants are deduplicated. Enumerants are plain words (spv:: values).
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp>

#include "spirv_builder/operand_types.h"
#include "spirv_builder/section_stream.h"
#include "spirv_builder/simple_operations.inc"

namespace SpirvBuilder {

// The streams of a module, in assembly order.
enum class Section : u32 {
    ExtInstImports,
    EntryPoints,
    ExecutionModes,
    DebugStrings,
    DebugNames,
    Annotations,
    Declarations,
    GlobalVariables,
    Code,
};
inline constexpr std::size_t SectionCount = 9;

// Capabilities added so far, each once, in the order first added.
using CapabilitySet = std::vector<u32>;

// Called per pair of a deferred phi: (pair index, parent block) -> (value, parent block).
using PhiPatchCallback = std::function<std::pair<Id, Id>(u64 pair_index, Id parent_block)>;

class Module {
public:
    explicit Module(u32 version);
    ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The finished module. Leaves the module unchanged; it may be extended and assembled again.
    std::vector<u32> Assemble() const;

    // The last id handed out (the header's bound is this + 1).
    u32 IdBound() const {
        return bound_;
    }
    // The words in use of one stream.
    std::span<const u32> SectionWords(Section section) const;

    // --- Module level ---
    void AddCapability(u32 capability);
    void AddExtension(std::string_view name);
    void SetMemoryModel(u32 addressing_model, u32 memory_model);
    void AddEntryPoint(u32 execution_model, Id function, std::string_view name,
                       List<Id> interfaces = {});
    // Operands that SPIR-V defines as one 32-bit literal (execution-mode, decoration and loop
    // operands, member and composite indexes, component selectors, line and column) take
    // any Literal whose value fits one word and stop the process otherwise.
    void AddExecutionMode(Id entry_point, u32 mode, List<Literal> operands = {});

    // Hands out the next id without writing anything (labels placed later, forward targets).
    Id ReserveId();
    // Writes OpLabel with an id normally taken from ReserveId and returns it.
    Id AddLabel(Id label);

    // Extended instruction set imports, written on first request.
    Id GetGLSLStd450Import();
    Id GetDebugPrintfImport();
    Id GetAMDGcnShaderImport();
    Id GetAMDTrinaryMinMaxImport();
    Id GetAMDExplicitVertexParameterImport();

    // A phi whose values are not known yet: a placeholder 0 before each parent block.
    Id OpPhiDeferred(Id result_type, List<Id> parent_blocks);
    // Fills every deferred phi's values, phis in the order written, pairs from 0 upward.
    // Phis the callback itself writes are left for a later call.
    void PatchDeferredPhis(const PhiPatchCallback& callback);

    // --- Types (deduplicated) ---
    Id OpTypeVoid();
    Id OpTypeBool();
    Id OpTypeInt(u32 width, bool is_signed);
    Id TypeSInt(u32 width) {
        return OpTypeInt(width, true);
    }
    Id TypeUInt(u32 width) {
        return OpTypeInt(width, false);
    }
    Id OpTypeFloat(u32 width);
    Id OpTypeVector(Id component_type, u32 count);
    Id OpTypeMatrix(Id column_type, u32 columns);
    Id OpTypeImage(Id sampled_type, u32 dim, u32 depth, bool arrayed, bool multisampled,
                   u32 sampled, u32 format, std::optional<u32> access_qualifier = std::nullopt);
    Id OpTypeSampler();
    Id OpTypeSampledImage(Id image_type);
    Id OpTypeArray(Id element_type, Id length);
    Id OpTypeRuntimeArray(Id element_type);
    Id OpTypeStruct(List<Id> members);
    Id OpTypeOpaque(std::string_view name);
    Id OpTypePointer(u32 storage_class, Id pointee);
    Id OpTypeFunction(Id return_type, List<Id> parameters = {});
    Id OpTypeEvent();
    Id OpTypeDeviceEvent();
    Id OpTypeReserveId();
    Id OpTypeQueue();
    Id OpTypePipe(u32 access_qualifier);

    // --- Constants (deduplicated) ---
    Id OpConstantTrue(Id result_type);
    Id OpConstantFalse(Id result_type);
    Id OpConstant(Id result_type, const Literal& value);
    Id OpConstantComposite(Id result_type, List<Id> constituents);
    Id OpConstantSampler(Id result_type, u32 addressing_mode, bool normalized, u32 filter_mode);
    Id OpConstantNull(Id result_type);
    // Never shared: two specialisation constants with equal defaults stay apart (each gets
    // its own SpecId).
    Id OpSpecConstant(Id result_type, const Literal& default_value);

    // --- Function structure and control flow ---
    Id OpFunction(Id result_type, u32 control, Id function_type);
    Id OpFunctionParameter(Id result_type);
    void OpFunctionEnd();
    Id OpFunctionCall(Id result_type, Id function, List<Id> arguments = {});
    // Operands as one flat list: value, parent block, value, parent block ...
    Id OpPhi(Id result_type, List<Id> operands);
    // The loop-control parameters are literals (a peel count of 0 is legal), one word each.
    void OpLoopMerge(Id merge_block, Id continue_target, u32 control,
                     List<Literal> parameters = {});
    void OpSelectionMerge(Id merge_block, u32 control);
    void OpBranch(Id target);
    // The weights are written only when at least one of them is non-zero.
    void OpBranchConditional(Id condition, Id true_label, Id false_label, u32 true_weight = 0,
                             u32 false_weight = 0);
    // Case i is literals[i] -> labels[i]; the lists must be of equal length.
    void OpSwitch(Id selector, Id default_label, List<Literal> literals, List<Id> labels);
    void OpKill();
    void OpReturn();
    void OpReturnValue(Id value);
    void OpUnreachable();
    void OpDemoteToHelperInvocation();

    // --- Decorations and debug information ---
    void OpDecorate(Id target, u32 decoration, List<Literal> literals = {});
    void OpMemberDecorate(Id structure_type, const Literal& member, u32 decoration,
                          List<Literal> literals = {});
    Id OpName(Id target, std::string_view name);
    Id OpMemberName(Id type, u32 member, std::string_view name);
    Id OpString(std::string_view text);
    // Written into the code stream, where it annotates the instruction after it.
    void OpLine(Id file, const Literal& line, const Literal& column);

    // --- Memory and variables ---
    Id AddLocalVariable(Id result_type, u32 storage_class,
                        std::optional<Id> initializer = std::nullopt);
    Id AddGlobalVariable(Id result_type, u32 storage_class,
                         std::optional<Id> initializer = std::nullopt);
    Id OpImageTexelPointer(Id result_type, Id image, Id coordinate, Id sample);
    // Memory operands: the access mask first, then its parameters, one word each.
    Id OpLoad(Id result_type, Id pointer, List<Operand> memory_operands = {});
    void OpStore(Id pointer, Id object, List<Operand> memory_operands = {});
    Id OpAccessChain(Id result_type, Id base, List<Id> indexes);
    // Elements of the runtime array that is member `member` of the block `structure` points at.
    Id OpArrayLength(Id result_type, Id structure, u32 member);

    // --- Composites ---
    Id OpVectorExtractDynamic(Id result_type, Id vector, Id index);
    Id OpVectorInsertDynamic(Id result_type, Id vector, Id component, Id index);
    Id OpVectorShuffle(Id result_type, Id vector_1, Id vector_2, List<Literal> components);
    Id OpCompositeConstruct(Id result_type, List<Id> constituents);
    Id OpCompositeExtract(Id result_type, Id composite, List<Literal> indexes);
    Id OpCompositeInsert(Id result_type, Id object, Id composite, List<Literal> indexes);

    // --- Logic, relations, arithmetic and conversions ---
#define SPIRV_BUILDER_DECLARE_UNARY(name) Id Op##name(Id result_type, Id operand);
#define SPIRV_BUILDER_DECLARE_BINARY(name) Id Op##name(Id result_type, Id operand_1, Id operand_2);
    SPIRV_BUILDER_UNARY_OPERATIONS(SPIRV_BUILDER_DECLARE_UNARY)
    SPIRV_BUILDER_BINARY_OPERATIONS(SPIRV_BUILDER_DECLARE_BINARY)
#undef SPIRV_BUILDER_DECLARE_UNARY
#undef SPIRV_BUILDER_DECLARE_BINARY
    Id OpSelect(Id result_type, Id condition, Id object_1, Id object_2);

    // --- Bit operations, undefined values, clock, subgroups, atomics, image queries ---
    // Operands in the order the instruction takes them (see simple_operations.inc).
#define SPIRV_BUILDER_DECLARE_N(name, n) Id Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n);
    SPIRV_BUILDER_BIT_OPERATIONS(SPIRV_BUILDER_DECLARE_N)
    SPIRV_BUILDER_MISC_OPERATIONS(SPIRV_BUILDER_DECLARE_N)
    SPIRV_BUILDER_SUBGROUP_OPERATIONS(SPIRV_BUILDER_DECLARE_N)
    SPIRV_BUILDER_ATOMIC_OPERATIONS(SPIRV_BUILDER_DECLARE_N)
    SPIRV_BUILDER_IMAGE_QUERY_OPERATIONS(SPIRV_BUILDER_DECLARE_N)
#undef SPIRV_BUILDER_DECLARE_N
    // The group operation is a word between the scope and the value; no cluster size.
    Id OpGroupNonUniformBallotBitCount(Id result_type, Id scope, u32 operation, Id value);
    Id OpGroupNonUniformIAdd(Id result_type, Id scope, u32 operation, Id value);

    // --- Vertex emission, barriers, atomic store: no result ---
#define SPIRV_BUILDER_DECLARE_NO_RESULT(name, n) void Op##name(SPIRV_BUILDER_PLAIN_PARAMS_##n);
    SPIRV_BUILDER_NO_RESULT_OPERATIONS(SPIRV_BUILDER_DECLARE_NO_RESULT)
#undef SPIRV_BUILDER_DECLARE_NO_RESULT

    // --- Images: leading ids, the image-operands mask, then the image-operand ids ---
#define SPIRV_BUILDER_DECLARE_IMAGE(name, n, mask)                                                 \
    Id Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n,                                           \
                SPIRV_BUILDER_MASK_##mask image_operands SPIRV_BUILDER_MASK_DEFAULT_##mask,        \
                List<Id> operands = {});
    SPIRV_BUILDER_IMAGE_OPERATIONS(SPIRV_BUILDER_DECLARE_IMAGE)
#undef SPIRV_BUILDER_DECLARE_IMAGE
    void OpImageWrite(Id image, Id coordinate, Id texel,
                      std::optional<u32> image_operands = std::nullopt, List<Id> operands = {});

    // --- Extended instruction sets ---
    // OpExtInst: the set's import id, the instruction number, the operand ids.
    Id OpExtInst(Id result_type, Id set, u32 instruction, List<Id> operands = {});
    // One wrapper per instruction used from GLSL.std.450 and the AMD sets; each requests
    // its set's import first. No capability or extension is added.
#define SPIRV_BUILDER_DECLARE_EXTENDED(name, n, getter, prefix)                                    \
    Id Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n);
    SPIRV_BUILDER_EXTENDED_OPERATIONS(SPIRV_BUILDER_DECLARE_EXTENDED)
#undef SPIRV_BUILDER_DECLARE_EXTENDED
    // NonSemantic.DebugPrintf: format is an OpString id; the result type is void.
    Id OpDebugPrintf(Id format, List<Id> arguments = {});

private:
    // Writes a code-stream instruction: result type, new id, then the id operands.
    Id CodeOperation(u32 opcode, Id result_type, std::initializer_list<Id> operands);
    // Writes a code-stream instruction without result: the opcode and the id operands.
    void NoResultOperation(u32 opcode, std::initializer_list<Id> operands);
    // An image instruction: leading ids, the mask when given, then the image-operand ids.
    Id ImageOperation(u32 opcode, Id result_type, std::initializer_list<Id> leading,
                      std::optional<u32> image_operands, List<Id> operands);
    Id Import(std::optional<Id>& cached, std::string_view name);
    Id Variable(SectionStream& stream, Id result_type, u32 storage_class,
                std::optional<Id> initializer);
    Id BareType(u32 opcode);
    Id BareConstant(u32 opcode, Id result_type);

    u32 version_;
    u32 bound_ = 0;
    std::vector<std::string> extensions_; // each once, in the order first added
    CapabilitySet capabilities_;
    std::optional<Id> glsl_std_450_;
    std::optional<Id> debug_printf_;
    std::optional<Id> amd_gcn_shader_;
    std::optional<Id> amd_trinary_minmax_;
    std::optional<Id> amd_explicit_vertex_parameter_;
    u32 addressing_model_ = spv::AddressingModelLogical;
    u32 memory_model_ = spv::MemoryModelGLSL450;

    SectionStream ext_inst_imports_{&bound_};
    SectionStream entry_points_{&bound_};
    SectionStream execution_modes_{&bound_};
    SectionStream debug_strings_{&bound_};
    SectionStream debug_names_{&bound_};
    SectionStream annotations_{&bound_};
    DeclarationStream declarations_{&bound_};
    SectionStream global_variables_{&bound_};
    SectionStream code_{&bound_};
    std::array<SectionStream*, SectionCount> streams_;

    std::vector<std::size_t> deferred_phis_; // code-stream start index of each deferred OpPhi
};

} // namespace SpirvBuilder
