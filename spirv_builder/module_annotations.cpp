// Decorations, debug names, strings and line information.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

void Module::OpDecorate(Id target, u32 decoration, List<Literal> literals) {
    SectionStream& s = annotations_;
    // Opcode word, target and decoration make three, plus one word per literal: a binding
    // decoration takes four.
    s.Reserve(3 + literals.size());
    s.Begin(spv::OpDecorate);
    s.IdOperand(target);
    s.Word(decoration);
    s.WordLiteralOperands(literals, "decoration operand");
    s.End();
}

void Module::OpMemberDecorate(Id structure_type, const Literal& member, u32 decoration,
                              List<Literal> literals) {
    SectionStream& s = annotations_;
    s.Reserve(4 + literals.size());
    s.Begin(spv::OpMemberDecorate);
    s.IdOperand(structure_type);
    // Goes through the one-word literal check, so a member index too large for 32 bits stops the
    // process.
    s.WordLiteralOperand(member, "member index");
    s.Word(decoration);
    s.WordLiteralOperands(literals, "decoration operand");
    s.End();
}

Id Module::OpName(Id target, std::string_view name) {
    SectionStream& s = debug_names_;
    s.Reserve(2 + StringWordCount(name.size()));
    s.Begin(spv::OpName);
    s.IdOperand(target);
    s.String(name);
    s.End();
    // Handing the target back lets a caller name an id within the expression that creates it.
    return target;
}

Id Module::OpMemberName(Id type, u32 member, std::string_view name) {
    SectionStream& s = debug_names_;
    s.Reserve(3 + StringWordCount(name.size()));
    s.Begin(spv::OpMemberName);
    s.IdOperand(type);
    s.Word(member);
    s.String(name);
    s.End();
    return type;
}

Id Module::OpString(std::string_view text) {
    SectionStream& s = debug_strings_;
    s.Reserve(2 + StringWordCount(text.size()));
    s.Begin(spv::OpString);
    // The result id comes before the text in the instruction. Each call takes a new id, even for
    // text already written.
    const Id id = s.Result();
    s.String(text);
    s.End();
    return id;
}

// In SPIR-V the location stays in force until the next OpLine, an OpNoLine or the end of the
// block, so call this before emitting the instructions it describes.
void Module::OpLine(Id file, const Literal& line, const Literal& column) {
    code_.Reserve(4);
    code_.Begin(spv::OpLine);
    code_.IdOperand(file);
    code_.WordLiteralOperand(line, "line");
    code_.WordLiteralOperand(column, "column");
    code_.End();
}

} // namespace SpirvBuilder
