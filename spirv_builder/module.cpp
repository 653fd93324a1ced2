/*
 * Collects module-level instructions into one stream per section, so callers may add them in any
 * order, and joins the streams into a finished binary. Capabilities, extensions and the memory
 * model are held as plain values and encoded only during assembly. Ids come from one counter that
 * the streams share, which keeps them unique across sections. Phis with unknown values are written
 * with placeholders, their positions remembered, and must be patched before the module is
 * assembled for use.
 */
#include "spirv_builder/module.h"

#include <algorithm>

namespace SpirvBuilder {

// The list must follow the order of the Section enum: SectionWords indexes it by enumerator and
// Assemble emits it in sequence. The pointers refer to this object's own members, so a memberwise
// copy would point into the source module.
Module::Module(u32 version)
    : version_{version},
      streams_{&ext_inst_imports_, &entry_points_, &execution_modes_, &debug_strings_,
               &debug_names_,      &annotations_,  &declarations_,    &global_variables_,
               &code_} {}

Module::~Module() = default;

std::span<const u32> Module::SectionWords(Section section) const {
    return streams_[static_cast<std::size_t>(section)]->Words();
}

std::vector<u32> Module::Assemble() const {
    constexpr u32 magic = spv::MagicNumber;
    // Five header words, two per capability and three for the memory model: two capabilities with
    // nothing else give 5 + 4 + 3 = 12.
    std::size_t total = 5 + 2 * capabilities_.size() + 3;
    for (const std::string& name : extensions_) {
        total += 1 + StringWordCount(name.size());
    }
    for (const SectionStream* stream : streams_) {
        total += stream->Length();
    }

    std::vector<u32> words;
    words.reserve(total);
    // Header order is magic, version, generator, bound, schema. The bound must exceed every id in
    // use, so after ids 1 to 3 it is 4.
    words.insert(words.end(), {magic, version_, 0, bound_ + 1, 0});
    for (const u32 capability : capabilities_) {
        words.push_back((2u << 16) | spv::OpCapability);
        words.push_back(capability);
    }
    for (const std::string& name : extensions_) {
        const std::size_t text_words = StringWordCount(name.size());
        words.push_back(static_cast<u32>(text_words + 1) << 16 | spv::OpExtension);
        // The resize appends zeroed words for the text, and the encoder then fills that tail in
        // place.
        words.resize(words.size() + text_words);
        EncodeString(name, words.data() + words.size() - text_words);
    }
    const auto append = [&words](const SectionStream& stream) {
        words.insert(words.end(), stream.Words().begin(), stream.Words().end());
    };
    // SPIR-V places the memory model between the imports and the entry points, so this stream goes
    // out alone and the loop below starts at the second one.
    append(ext_inst_imports_);
    words.insert(words.end(),
                 {(3u << 16) | spv::OpMemoryModel, addressing_model_, memory_model_});
    for (std::size_t i = static_cast<std::size_t>(Section::EntryPoints); i < SectionCount; ++i) {
        append(*streams_[i]);
    }
    return words;
}

void Module::AddCapability(u32 capability) {
    if (std::ranges::find(capabilities_, capability) == capabilities_.end()) {
        capabilities_.push_back(capability);
    }
}

void Module::AddExtension(std::string_view name) {
    if (std::ranges::find(extensions_, name) == extensions_.end()) {
        extensions_.emplace_back(name);
    }
}

// The last call wins, since a module has exactly one memory model; without a call the defaults are
// Logical and GLSL450.
void Module::SetMemoryModel(u32 addressing_model, u32 memory_model) {
    addressing_model_ = addressing_model;
    memory_model_ = memory_model;
}

void Module::AddEntryPoint(u32 execution_model, Id function, std::string_view name,
                           List<Id> interfaces) {
    SectionStream& s = entry_points_;
    s.Reserve(3 + StringWordCount(name.size()) + interfaces.size());
    s.Begin(spv::OpEntryPoint);
    s.Word(execution_model);
    s.IdOperand(function);
    s.String(name);
    s.IdOperands(interfaces);
    s.End();
}

void Module::AddExecutionMode(Id entry_point, u32 mode, List<Literal> operands) {
    SectionStream& s = execution_modes_;
    s.Reserve(3 + operands.size());
    s.Begin(spv::OpExecutionMode);
    s.IdOperand(entry_point);
    s.Word(mode);
    s.WordLiteralOperands(operands, "execution mode operand");
    s.End();
}

Id Module::ReserveId() {
    // Incremented before use, so the first id is 1 and 0 stays free to mean "no id".
    return Id{++bound_};
}

Id Module::AddLabel(Id label) {
    code_.Reserve(2);
    // A label is always two words long, so its count is packed in here and no End call follows.
    code_.Begin((2u << 16) | spv::OpLabel);
    code_.Word(label.value);
    return label;
}

Id Module::Import(std::optional<Id>& cached, std::string_view name) {
    if (!cached) {
        SectionStream& s = ext_inst_imports_;
        s.Reserve(2 + StringWordCount(name.size()));
        s.Begin(spv::OpExtInstImport);
        // Caching the id makes later requests return it without writing a second import.
        cached = s.Result();
        s.String(name);
        s.End();
    }
    return *cached;
}

Id Module::GetGLSLStd450Import() {
    return Import(glsl_std_450_, "GLSL.std.450");
}

Id Module::GetDebugPrintfImport() {
    return Import(debug_printf_, "NonSemantic.DebugPrintf");
}

Id Module::GetAMDGcnShaderImport() {
    return Import(amd_gcn_shader_, "SPV_AMD_gcn_shader");
}

Id Module::GetAMDTrinaryMinMaxImport() {
    return Import(amd_trinary_minmax_, "SPV_AMD_shader_trinary_minmax");
}

Id Module::GetAMDExplicitVertexParameterImport() {
    return Import(amd_explicit_vertex_parameter_, "SPV_AMD_shader_explicit_vertex_parameter");
}

Id Module::OpPhiDeferred(Id result_type, List<Id> parent_blocks) {
    code_.Reserve(3 + 2 * parent_blocks.size());
    // Taken before Begin, so the recorded position is that of the phi's first word.
    deferred_phis_.push_back(code_.Length());
    code_.Begin(spv::OpPhi);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    for (const Id block : parent_blocks) {
        code_.Word(0);
        code_.IdOperand(block);
    }
    code_.End();
    return id;
}

// Positions stay listed after patching, so a later call visits the same phis again and hands the
// callback the parent blocks last stored.
void Module::PatchDeferredPhis(const PhiPatchCallback& callback) {
    // Checked up front, so an empty callback throws even when no phi is waiting.
    if (!callback) {
        throw std::bad_function_call{};
    }
    // By position, not by iterator: a callback that writes a deferred phi grows (and may move)
    // the list. Only the phis written before this call are visited.
    const std::size_t count = deferred_phis_.size();
    for (std::size_t phi = 0; phi < count; ++phi) {
        const std::size_t index = deferred_phis_[phi];
        // The pairs are counted as if a result type word is present, as it is on any valid phi.
        const u32 word_count = code_.At(index) >> 16;
        // Two parents make 3 + 2 * 2 = 7 words, giving (7 - 3) / 2 = 2 pairs; the guard keeps a
        // shorter count from wrapping around.
        const u64 pairs = word_count >= 3 ? (word_count - 3) / 2 : 0;
        for (u64 j = 0; j < pairs; ++j) {
            // By index, not by reference: the callback may write more code.
            const auto [value, block] = callback(j, Id{code_.At(index + 4 + 2 * j)});
            if (!value || !block) [[unlikely]] {
                ZeroIdStop("id patched into a phi");
            }
            // Opcode word, type and result id fill the first three words, so pair 1 has its value
            // at index + 5 and its parent at index + 6.
            code_.At(index + 3 + 2 * j) = value.value;
            code_.At(index + 4 + 2 * j) = block.value;
        }
    }
}

} // namespace SpirvBuilder
