// Function structure and control flow, all in the code stream.
#include "common/assert.h"
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// Appends function structure and control flow to code_ one word at a time, so the order of calls
// is the order of instructions in the module. Each emitter reserves its largest possible size
// before writing, begins with the opcode and puts the operands in SPIR-V order. CodeOperation
// covers instructions whose operands are a fixed set of ids; those with plain words or
// caller-sized lists are written out. A merge instruction must come directly before the branch
// that ends its block.
Id Module::CodeOperation(u32 opcode, Id result_type, std::initializer_list<Id> operands) {
    code_.Reserve(3 + operands.size());
    code_.Begin(opcode);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperands(operands);
    code_.End();
    return id;
}

Id Module::OpFunction(Id result_type, u32 control, Id function_type) {
    code_.Reserve(5);
    code_.Begin(spv::OpFunction);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.Word(control);
    code_.IdOperand(function_type);
    code_.End();
    return id;
}

Id Module::OpFunctionParameter(Id result_type) {
    // The empty list gives a three-word instruction. Call once per parameter, in the order of the
    // function type, right after OpFunction.
    return CodeOperation(spv::OpFunctionParameter, result_type, {});
}

void Module::OpFunctionEnd() {
    code_.Reserve(1);
    // The whole first word is passed here: word count 1 in the high 16 bits, opcode in the low 16.
    // With no operands to count, no End call follows.
    code_.Begin((1u << 16) | spv::OpFunctionEnd);
}

Id Module::OpFunctionCall(Id result_type, Id function, List<Id> arguments) {
    code_.Reserve(4 + arguments.size());
    code_.Begin(spv::OpFunctionCall);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(function);
    code_.IdOperands(arguments);
    code_.End();
    return id;
}

// The operands are flat pairs of value and predecessor block, so two predecessors give four ids
// and a seven-word instruction.
Id Module::OpPhi(Id result_type, List<Id> operands) {
    code_.Reserve(3 + operands.size());
    code_.Begin(spv::OpPhi);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperands(operands);
    code_.End();
    return id;
}

void Module::OpLoopMerge(Id merge_block, Id continue_target, u32 control,
                         List<Literal> parameters) {
    // One word is reserved per parameter, unlike the case literals of OpSwitch, which may take
    // two.
    code_.Reserve(4 + parameters.size());
    code_.Begin(spv::OpLoopMerge);
    code_.IdOperand(merge_block);
    code_.IdOperand(continue_target);
    code_.Word(control);
    code_.WordLiteralOperands(parameters, "loop control parameter");
    code_.End();
}

void Module::OpSelectionMerge(Id merge_block, u32 control) {
    code_.Reserve(3);
    code_.Begin(spv::OpSelectionMerge);
    code_.IdOperand(merge_block);
    code_.Word(control);
    code_.End();
}

void Module::OpBranch(Id target) {
    code_.Reserve(2);
    code_.Begin(spv::OpBranch);
    code_.IdOperand(target);
    code_.End();
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label, u32 true_weight,
                                 u32 false_weight) {
    code_.Reserve(6);
    code_.Begin(spv::OpBranchConditional);
    code_.IdOperand(condition);
    code_.IdOperand(true_label);
    code_.IdOperand(false_label);
    // SPIR-V allows either both weights or neither. Weights 3 and 0 are both written, making six
    // words; 0 and 0 leave four.
    if (true_weight != 0 || false_weight != 0) {
        code_.Word(true_weight);
        code_.Word(false_weight);
    }
    code_.End();
}

void Module::OpSwitch(Id selector, Id default_label, List<Literal> literals, List<Id> labels) {
    // Pairing lists of different lengths would read past the shorter one.
    ASSERT_MSG(literals.size() == labels.size(), "OpSwitch with {} literals and {} labels",
               literals.size(), labels.size());
    // A case needs at most three words: two for a 64-bit literal and one for its label. Two cases
    // reserve 9 words; with 32-bit literals they use 7.
    code_.Reserve(3 + 3 * labels.size());
    code_.Begin(spv::OpSwitch);
    code_.IdOperand(selector);
    code_.IdOperand(default_label);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        code_.LiteralOperand(literals[i]);
        code_.IdOperand(labels[i]);
    }
    code_.End();
}

void Module::OpKill() {
    code_.Reserve(1);
    code_.Begin((1u << 16) | spv::OpKill);
}

void Module::OpReturn() {
    code_.Reserve(1);
    code_.Begin((1u << 16) | spv::OpReturn);
}

void Module::OpReturnValue(Id value) {
    code_.Reserve(2);
    code_.Begin(spv::OpReturnValue);
    code_.IdOperand(value);
    code_.End();
}

void Module::OpUnreachable() {
    code_.Reserve(1);
    code_.Begin((1u << 16) | spv::OpUnreachable);
}

void Module::OpDemoteToHelperInvocation() {
    code_.Reserve(1);
    // Unlike OpKill, this does not end the block, so the caller still has to emit a terminator.
    code_.Begin((1u << 16) | spv::OpDemoteToHelperInvocation);
}

} // namespace SpirvBuilder
