// Type and constant declarations: written to the declaration stream and deduplicated,
// so a repeated request returns the id of the first one.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

namespace {
// Result id position of a constant: after the result type when there is one.
u32 ConstantResultPosition(Id result_type) {
    // With a type the words are opcode, type, id, which puts the id at index 2; without one it
    // moves to index 1. Deduplicate reads the new id from this index and zeroes it in the key, so
    // a wrong position would compare the wrong words.
    return result_type ? 2 : 1;
}
} // namespace

// Shows the pattern of the deduplicated declarations: write the instruction with a fresh id, then
// let Deduplicate look it up with that id zeroed. If the first request got id 7, a repeat briefly
// takes 8, finds 7, drops its words and gives 8 back. Only the latest id can be given back this
// way, so nothing else may take an id between Result and Deduplicate.
Id Module::BareType(u32 opcode) {
    DeclarationStream& s = declarations_;
    s.Reserve(2);
    s.BeginDeclaration(opcode, 1);
    s.Result();
    return s.Deduplicate();
}

Id Module::OpTypeVoid() {
    return BareType(spv::OpTypeVoid);
}

Id Module::OpTypeBool() {
    return BareType(spv::OpTypeBool);
}

// Width and signedness are both part of the key, so signed and unsigned 32-bit integers are
// separate types.
Id Module::OpTypeInt(u32 width, bool is_signed) {
    DeclarationStream& s = declarations_;
    s.Reserve(4);
    s.BeginDeclaration(spv::OpTypeInt, 1);
    s.Result();
    s.Word(width);
    s.Word(is_signed ? 1 : 0);
    return s.Deduplicate();
}

Id Module::OpTypeFloat(u32 width) {
    DeclarationStream& s = declarations_;
    s.Reserve(3);
    s.BeginDeclaration(spv::OpTypeFloat, 1);
    s.Result();
    s.Word(width);
    return s.Deduplicate();
}

// The component type is an id but the count is a plain number. As repeated component types share
// an id, equal vector requests produce equal keys.
Id Module::OpTypeVector(Id component_type, u32 count) {
    DeclarationStream& s = declarations_;
    s.Reserve(4);
    s.BeginDeclaration(spv::OpTypeVector, 1);
    s.Result();
    s.IdOperand(component_type);
    s.Word(count);
    return s.Deduplicate();
}

Id Module::OpTypeMatrix(Id column_type, u32 columns) {
    DeclarationStream& s = declarations_;
    s.Reserve(4);
    s.BeginDeclaration(spv::OpTypeMatrix, 1);
    s.Result();
    s.IdOperand(column_type);
    s.Word(columns);
    return s.Deduplicate();
}

Id Module::OpTypeImage(Id sampled_type, u32 dim, u32 depth, bool arrayed, bool multisampled,
                       u32 sampled, u32 format, std::optional<u32> access_qualifier) {
    DeclarationStream& s = declarations_;
    // Nine words are fixed; the tenth is for the access qualifier.
    s.Reserve(10);
    s.BeginDeclaration(spv::OpTypeImage, 1);
    s.Result();
    s.IdOperand(sampled_type);
    s.Word(dim);
    s.Word(depth);
    s.Word(arrayed ? 1 : 0);
    s.Word(multisampled ? 1 : 0);
    s.Word(sampled);
    s.Word(format);
    // The test is for presence, not value: a qualifier of 0 is still written and gives a different
    // key from no qualifier.
    if (access_qualifier) {
        s.Word(*access_qualifier);
    }
    return s.Deduplicate();
}

Id Module::OpTypeSampler() {
    return BareType(spv::OpTypeSampler);
}

Id Module::OpTypeSampledImage(Id image_type) {
    DeclarationStream& s = declarations_;
    s.Reserve(3);
    s.BeginDeclaration(spv::OpTypeSampledImage, 1);
    s.Result();
    s.IdOperand(image_type);
    return s.Deduplicate();
}

// The length is the id of a constant, not a number, and that constant must be declared first.
// Equal lengths give one array type only if their constants share an id, so a signed 4 and an
// unsigned 4 lead to two types.
Id Module::OpTypeArray(Id element_type, Id length) {
    DeclarationStream& s = declarations_;
    s.Reserve(4);
    s.BeginDeclaration(spv::OpTypeArray, 1);
    s.Result();
    s.IdOperand(element_type);
    s.IdOperand(length);
    return s.Deduplicate();
}

Id Module::OpTypeRuntimeArray(Id element_type) {
    DeclarationStream& s = declarations_;
    s.Reserve(3);
    s.BeginDeclaration(spv::OpTypeRuntimeArray, 1);
    s.Result();
    s.IdOperand(element_type);
    return s.Deduplicate();
}

// Member ids and their order are the whole identity of a struct. Two requests with the same
// members share one id, and so share any decorations put on it.
Id Module::OpTypeStruct(List<Id> members) {
    DeclarationStream& s = declarations_;
    s.Reserve(2 + members.size());
    s.BeginDeclaration(spv::OpTypeStruct, 1);
    s.Result();
    s.IdOperands(members);
    return s.Deduplicate();
}

Id Module::OpTypeOpaque(std::string_view name) {
    DeclarationStream& s = declarations_;
    // SPIR-V strings end in a zero byte and fill whole words, so a four-character name takes two
    // words and the instruction four.
    s.Reserve(2 + StringWordCount(name.size()));
    s.BeginDeclaration(spv::OpTypeOpaque, 1);
    s.Result();
    s.String(name);
    return s.Deduplicate();
}

// The storage class is part of the key: one pointee in two classes gives two pointer types.
Id Module::OpTypePointer(u32 storage_class, Id pointee) {
    DeclarationStream& s = declarations_;
    s.Reserve(4);
    s.BeginDeclaration(spv::OpTypePointer, 1);
    s.Result();
    s.Word(storage_class);
    s.IdOperand(pointee);
    return s.Deduplicate();
}

Id Module::OpTypeFunction(Id return_type, List<Id> parameters) {
    DeclarationStream& s = declarations_;
    s.Reserve(3 + parameters.size());
    s.BeginDeclaration(spv::OpTypeFunction, 1);
    s.Result();
    s.IdOperand(return_type);
    s.IdOperands(parameters);
    return s.Deduplicate();
}

Id Module::OpTypeEvent() {
    return BareType(spv::OpTypeEvent);
}

Id Module::OpTypeDeviceEvent() {
    return BareType(spv::OpTypeDeviceEvent);
}

Id Module::OpTypeReserveId() {
    return BareType(spv::OpTypeReserveId);
}

Id Module::OpTypeQueue() {
    return BareType(spv::OpTypeQueue);
}

Id Module::OpTypePipe(u32 access_qualifier) {
    DeclarationStream& s = declarations_;
    s.Reserve(3);
    s.BeginDeclaration(spv::OpTypePipe, 1);
    s.Result();
    s.Word(access_qualifier);
    return s.Deduplicate();
}

// Opcode and type form the whole key, so true and false differ by opcode and null constants differ
// by type.
Id Module::BareConstant(u32 opcode, Id result_type) {
    DeclarationStream& s = declarations_;
    s.Reserve(3);
    s.BeginDeclaration(opcode, ConstantResultPosition(result_type));
    s.ResultType(result_type);
    s.Result();
    return s.Deduplicate();
}

Id Module::OpConstantTrue(Id result_type) {
    return BareConstant(spv::OpConstantTrue, result_type);
}

Id Module::OpConstantFalse(Id result_type) {
    return BareConstant(spv::OpConstantFalse, result_type);
}

// The kind of the literal decides how many words are written, so it must match the width of the
// type: a u64 of 1 becomes the words 1 and 0. Values are compared as bits, which keeps 0.0 and
// -0.0 apart, while a signed and an unsigned 1 differ only through their type.
Id Module::OpConstant(Id result_type, const Literal& value) {
    DeclarationStream& s = declarations_;
    s.Reserve(5);
    s.BeginDeclaration(spv::OpConstant, ConstantResultPosition(result_type));
    s.ResultType(result_type);
    s.Result();
    s.LiteralOperand(value);
    return s.Deduplicate();
}

// Uses Begin and End instead of the deduplicating pair, so each call yields a new id.
// Specialization constants with equal defaults must stay separate because each can be given its
// own value later.
Id Module::OpSpecConstant(Id result_type, const Literal& default_value) {
    DeclarationStream& s = declarations_;
    s.Reserve(5);
    s.Begin(spv::OpSpecConstant);
    s.ResultType(result_type);
    const Id id = s.Result();
    s.LiteralOperand(default_value);
    s.End();
    return id;
}

// Constituents are compared by id, so equal composites merge when their parts were merged before
// them.
Id Module::OpConstantComposite(Id result_type, List<Id> constituents) {
    DeclarationStream& s = declarations_;
    s.Reserve(3 + constituents.size());
    s.BeginDeclaration(spv::OpConstantComposite, ConstantResultPosition(result_type));
    s.ResultType(result_type);
    s.Result();
    s.IdOperands(constituents);
    return s.Deduplicate();
}

Id Module::OpConstantSampler(Id result_type, u32 addressing_mode, bool normalized,
                             u32 filter_mode) {
    DeclarationStream& s = declarations_;
    s.Reserve(6);
    s.BeginDeclaration(spv::OpConstantSampler, ConstantResultPosition(result_type));
    s.ResultType(result_type);
    s.Result();
    s.Word(addressing_mode);
    s.Word(normalized ? 1 : 0);
    s.Word(filter_mode);
    return s.Deduplicate();
}

Id Module::OpConstantNull(Id result_type) {
    return BareConstant(spv::OpConstantNull, result_type);
}

} // namespace SpirvBuilder
