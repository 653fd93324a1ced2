// Every shader of the project's llvm-mc-14 and llc-14 corpora, recompiled through the shader
// tool (gcn-dis --spirv) with the options kept beside it (NAME.recompile), and checked with
// spirv-val; a module that touches memory, images or shared memory also gets its pipeline on
// lavapipe with the validation layer on, with a minimal partner stage where it needs one. The
// tool is given lavapipe's profile, field by field, ahead of the row's own options.
//
// NAME.recompile: "args:" lines (joined) give the tool's options, where {self} is the shader's
// assembled words, {translate}, {frontend}, {cfg} and {pipeline} the corpus output folders and
// {words:A,B,...} a file of those 32-bit words; "expect-stop: TEXT" makes the row a refused
// input that must stop naming TEXT; "not-a-program" marks an instruction list of the decoder's.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/profile.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

// A namespace of its own: the target builds in unity batches.
namespace ShaderRunTest::CorpusRecompile {
namespace {

namespace fs = std::filesystem;

struct CorpusDir {
    const char* key;
    const char* source;
    const char* built;
};

// The cfg folder lies inside the frontend one but needs its own entry, because the listing in
// CorpusShaders does not descend into subfolders. The paths are joined by literal concatenation,
// so the macros have to be string literals.
const CorpusDir kDirs[] = {
    {"translate", TRANSLATE_CORPUS_SRC, TRANSLATE_CORPUS_DIR},
    {"frontend", FRONTEND_CORPUS_SRC, FRONTEND_CORPUS_DIR},
    {"cfg", FRONTEND_CORPUS_SRC "/cfg", FRONTEND_CORPUS_DIR "/cfg"},
    {"pipeline", PIPELINE_PROGRAMS_SRC, PIPELINE_PROGRAMS_DIR},
};

// `dir` points into `kDirs`, which has static storage, so copies of this parameter stay valid for
// the whole run. `name` is the file name without its extension.
struct CorpusShader {
    const CorpusDir* dir;
    std::string name;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter in
// its messages.
void PrintTo(const CorpusShader& shader, std::ostream* os) {
    *os << shader.dir->key << "/" << shader.name;
}

// The profile as gcn-dis options, every field the tool takes.
std::string ProfileOptions(const Shader::Profile& profile) {
    std::string text;
// The included list is expanded with the two runtime macros empty, so only its profile entries
// produce text. The unary plus promotes bool and small integer fields to int, making them print as
// numbers: a true field named x adds " --profile x=1".
#define RUNTIME_FIELD(...)
#define RUNTIME_ELEMENT_FIELD(...)
#define PROFILE_FIELD(name) text += fmt::format(" --profile {}={}", #name, +profile.name);
#include "tools/gcn_dis/gcn_spirv_fields.inc"
#undef PROFILE_FIELD
#undef RUNTIME_ELEMENT_FIELD
#undef RUNTIME_FIELD
    // The text starts and ends with a space, so it can be inserted between two options without
    // joining them.
    return text + " ";
}

// Runs while GoogleTest builds its parameter list, before a test body starts. A stem should occur
// only once per folder across .s and .ll, because the .bin file, the .recompile file and the test
// name are all derived from the stem.
std::vector<CorpusShader> CorpusShaders() {
    std::vector<CorpusShader> shaders;
    for (const CorpusDir& dir : kDirs) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{dir.source}) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".s" || ext == ".ll")) {
                names.push_back(entry.path().stem().string());
            }
        }
        // Directory iteration has no specified order; sorting gives the tests the same order on
        // each machine.
        std::ranges::sort(names);
        for (std::string& name : names) {
            shaders.push_back({&dir, std::move(name)});
        }
    }
    return shaders;
}

// `args` keeps the option lines in file order without their prefix. Whether `stop` holds a value,
// not what the text says, decides that the row is a refused input.
struct Row {
    std::vector<std::string> args;
    std::optional<std::string> stop;
    bool not_a_program = false;
};

// An empty optional means the file could not be opened, which the test reports as a failure. Lines
// that match none of the three forms are skipped, so other text may stand in the file. A repeated
// "args:" line adds to the options, while a repeated "expect-stop:" line replaces the earlier
// text.
std::optional<Row> ReadRow(const fs::path& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    Row row;
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("args:")) {
            row.args.push_back(line.substr(5));
        } else if (line.starts_with("expect-stop:")) {
            // 12 is the length of "expect-stop:", and the spaces after it are skipped.
            // "expect-stop: bad operand" yields "bad operand", taken from index 13. If nothing
            // follows the prefix, `stop` is still set, with an empty text.
            const size_t at = line.find_first_not_of(' ', 12);
            row.stop = at == std::string::npos ? "" : line.substr(at);
        } else if (line == "not-a-program") {
            row.not_a_program = true;
        }
    }
    return row;
}

// The row's options with their placeholders filled; word files go into `files`.
std::string Arguments(const Row& row, const CorpusShader& shader,
                      std::vector<std::unique_ptr<SpirvTestTools::TempFile>>& files) {
    std::string text;
    for (const std::string& part : row.args) {
        // The added space separates joined lines and also ends the text, which the test relies on
        // when it searches for the end of the stage value.
        text += part + " ";
    }
    const auto replace_all = [&](const std::string& from, const std::string& to) {
        // The search resumes behind the inserted text, so a replacement that contained the
        // placeholder itself would not be expanded again and the loop still ends.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    };
    replace_all("{self}", std::string(shader.dir->built) + "/" + shader.name + ".bin");
    for (const CorpusDir& dir : kDirs) {
        // Doubled braces are literal ones in fmt, so the key "cfg" forms the placeholder "{cfg}".
        replace_all(fmt::format("{{{}}}", dir.key), dir.built);
    }
    // Each pass replaces one list with the path of a new file and then searches again. For
    // "{words:1,0x10}" at position 0, the closing brace is at 13, the list is the six characters
    // from 7, and the file receives the words 1 and 16.
    for (size_t at = text.find("{words:"); at != std::string::npos; at = text.find("{words:")) {
        const size_t end = text.find('}', at);
        std::vector<uint32_t> words;
        std::stringstream list{text.substr(at + 7, end - at - 7)};
        for (std::string word; std::getline(list, word, ',');) {
            // Base 0 lets stoul pick the radix from the prefix: 0x means hexadecimal and a leading
            // 0 means octal. Text that is not a number throws and fails the test.
            words.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 0)));
        }
        // The caller owns `files` and has to keep it until the tool has run, because the command
        // line only carries the path.
        files.push_back(std::make_unique<SpirvTestTools::TempFile>(".bin"));
        SpirvTestTools::WriteWords(files.back()->path(), words);
        text.replace(at, end + 1 - at, files.back()->path().string());
    }
    return text;
}

// Reads whole words in the host's byte order. One to three trailing bytes are dropped, so 10 bytes
// give 2 words, and a file that cannot be opened gives an empty vector.
std::vector<uint32_t> ReadWords(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// What pipeline creation needs to know of a module: its stage, descriptors, interface
// variables and whether it declares shared memory or push constants.
struct Reflection {
    // Stays at ~0u when the module has no entry point; CreatePipeline then reports it as a model
    // without partners.
    uint32_t model = ~0u;
    // Keyed by descriptor set, then binding. The stage flags are left unset here and filled in by
    // CreatePipeline.
    std::map<std::pair<uint32_t, uint32_t>, vk::DescriptorSetLayoutBinding> bindings;
    std::map<uint32_t, std::string> inputs;  // location -> SPIR-V type text
    std::map<uint32_t, std::string> outputs; // location -> SPIR-V type text
    // A tessellation evaluation stage's inputs: per-vertex ones (inner array lengths, outer
    // first, and the element's type text) and per-patch ones, by location.
    std::map<uint32_t, std::pair<std::vector<uint32_t>, std::string>> vertex_inputs;
    std::map<uint32_t, std::string> patch_inputs;
    bool workgroup_memory = false;
    bool push_constants = false;
    uint32_t input_vertices = 0; // array length of a geometry stage's inputs

    // Push constants and plain interface variables do not count, so a module that has only those
    // is validated but gets no pipeline.
    bool TouchesMemory() const {
        return !bindings.empty() || workgroup_memory;
    }
};

// Opcode numbers from the SPIR-V specification, limited to the instructions Reflect looks at.
enum : uint32_t {
    kOpEntryPoint = 15, kOpTypeInt = 21, kOpTypeFloat = 22, kOpTypeVector = 23,
    kOpTypeImage = 25, kOpTypeSampler = 26, kOpTypeSampledImage = 27, kOpTypeArray = 28,
    kOpTypeStruct = 30, kOpTypePointer = 32, kOpConstant = 43, kOpVariable = 59,
    kOpDecorate = 71,
};

// Works in two steps: one pass over the words collects types, constants, decorations and variables
// by id, then each variable is resolved through those maps. Operands are indexed without checking
// how many there are, so the module has to be valid; the test runs the validator first.
Reflection Reflect(const std::vector<uint32_t>& words) {
    struct Inst {
        // `operands` excludes the leading opcode word. A type therefore has its result id at index
        // 0, while constants and variables have their type at 0, their result id at 1, and the
        // value or storage class at 2.
        uint32_t op;
        std::vector<uint32_t> operands;
    };
    std::map<uint32_t, Inst> types; // result id -> defining instruction
    std::map<uint32_t, std::map<uint32_t, uint32_t>> decorations; // id -> decoration -> value
    std::vector<Inst> variables;
    Reflection r;
    // The first five words are the module header. After that, each instruction starts with its
    // word count in the high half and its opcode in the low half: 0x0004003B is a four-word
    // OpVariable, since 0x3B is 59.
    for (size_t at = 5; at < words.size();) {
        const uint32_t count = words[at] >> 16;
        const uint32_t op = words[at] & 0xFFFF;
        // A count of zero would never advance the loop, and one that overruns the vector would
        // read past its end; either one stops the scan.
        if (count == 0 || at + count > words.size()) {
            break;
        }
        Inst inst{op, {words.begin() + at + 1, words.begin() + at + count}};
        at += count;
        switch (op) {
        case kOpEntryPoint:
            r.model = inst.operands[0];
            break;
        case kOpDecorate:
            // Decorations without a literal, such as Block or Patch, are stored as 1. The code
            // below tests them with contains(), so their presence is what matters.
            decorations[inst.operands[0]][inst.operands[1]] =
                inst.operands.size() > 2 ? inst.operands[2] : 1;
            break;
        case kOpVariable:
            variables.push_back(inst);
            break;
        case kOpTypeInt:
        case kOpTypeFloat:
        case kOpTypeVector:
        case kOpTypeImage:
        case kOpTypeSampler:
        case kOpTypeSampledImage:
        case kOpTypeArray:
        case kOpTypeStruct:
        case kOpTypePointer:
            types[inst.operands[0]] = inst;
            break;
        case kOpConstant:
            // Constants share the map with types, so an array's length operand, which is the id of
            // a constant, can be looked up in the same way and read from its operand 2.
            types[inst.operands[1]] = inst;
            break;
        default:
            break;
        }
    }
    // The text of a scalar or vector type, for a partner stage's matching declaration.
    const auto type_text = [&](uint32_t id) -> std::string {
        const Inst& t = types[id];
        const auto scalar = [&](const Inst& s) -> std::string {
            if (s.op == kOpTypeFloat) {
                return "float";
            }
            // Operand 2 of an integer type is its signedness, 0 for unsigned.
            return s.operands[2] ? "int" : "uint";
        };
        if (t.op == kOpTypeVector) {
            // The result doubles as an id name in the partner stages: a vector of four floats
            // becomes "v4float", declared as %v4float by TypeDeclarations and parsed again by
            // FormatOf.
            return fmt::format("v{}{}", t.operands[2], scalar(types[t.operands[1]]));
        }
        return scalar(t);
    };
    for (const Inst& var : variables) {
        const uint32_t id = var.operands[1];
        const uint32_t storage = var.operands[2];
        // A variable's type is a pointer, whose operands are its own id, the storage class and the
        // type pointed to.
        uint32_t pointee = types[var.operands[0]].operands[2];
        auto& decor = decorations[id];
        switch (storage) {
        case 4: // Workgroup
            r.workgroup_memory = true;
            continue;
        case 9: // PushConstant
            r.push_constants = true;
            continue;
        case 1: // Input
        case 3: // Output
            // In SPIR-V numbering, 30 is Location and 11 is BuiltIn. Built-in variables are left
            // out because they need no matching declaration from a partner or vertex attribute.
            if (decor.contains(30) && !decor.contains(11)) {
                if (storage == 1 && decor.contains(15)) { // Patch
                    r.patch_inputs[decor[30]] = type_text(pointee);
                    continue;
                }
                // The outermost array is taken as the per-vertex dimension and stripped. A
                // v4float[3] input records 3 vertices and leaves v4float, while v4float[32][2]
                // records 32 and leaves a v4float array of length 2.
                if (types[pointee].op == kOpTypeArray) {
                    r.input_vertices = types[types[pointee].operands[2]].operands[2];
                    pointee = types[pointee].operands[1];
                }
                std::vector<uint32_t> dims;
                uint32_t element = pointee;
                // Collects the array lengths that remain, outermost first, down to the element
                // type. TessControlFor walks them backwards to rebuild the same nesting.
                while (types[element].op == kOpTypeArray) {
                    dims.push_back(types[types[element].operands[2]].operands[2]);
                    element = types[element].operands[1];
                }
                if (storage == 1) {
                    r.vertex_inputs[decor[30]] = {dims, type_text(element)};
                }
                // Only variables without a remaining array go into the plain maps; array inputs
                // are found in `vertex_inputs` alone.
                if (dims.empty()) {
                    (storage == 1 ? r.inputs : r.outputs)[decor[30]] = type_text(pointee);
                }
            }
            continue;
        default:
            break;
        }
        // 34 is DescriptorSet and 33 is Binding. A variable lacking either one is no descriptor
        // and adds nothing to the layout.
        if (!decor.contains(34) || !decor.contains(33)) {
            continue;
        }
        uint32_t count = 1;
        // An array of descriptors takes up one binding with a count, so the array type is peeled
        // off before its element is classified.
        if (types[pointee].op == kOpTypeArray) {
            count = types[types[pointee].operands[2]].operands[2];
            pointee = types[pointee].operands[1];
        }
        const Inst& type = types[pointee];
        // Storage buffer is the starting choice and remains for block types outside the Uniform
        // class; the branches below replace it for the other resource types.
        vk::DescriptorType kind = vk::DescriptorType::eStorageBuffer;
        if (storage == 2) { // Uniform: Block is a uniform buffer, BufferBlock a storage one
            kind = decorations[pointee].contains(2) ? vk::DescriptorType::eUniformBuffer
                                                    : vk::DescriptorType::eStorageBuffer;
        } else if (type.op == kOpTypeSampler) {
            kind = vk::DescriptorType::eSampler;
        } else if (type.op == kOpTypeSampledImage) {
            kind = vk::DescriptorType::eCombinedImageSampler;
        } else if (type.op == kOpTypeImage) {
            // Operand 2 of an image type is its dimension, where 5 means a texel buffer. Operand 6
            // tells how it is accessed, where 2 means without a sampler, as a storage image. The
            // two together select one of four descriptor types.
            const bool buffer = type.operands[2] == 5;
            const bool storage_image = type.operands[6] == 2;
            kind = buffer ? (storage_image ? vk::DescriptorType::eStorageTexelBuffer
                                           : vk::DescriptorType::eUniformTexelBuffer)
                          : (storage_image ? vk::DescriptorType::eStorageImage
                                           : vk::DescriptorType::eSampledImage);
        }
        // Assigning by key means that several variables on the same set and binding leave one
        // layout entry, that of the last variable. Listing the binding number twice would make the
        // set layout invalid.
        r.bindings[{decor[34], decor[33]}] = {.binding = decor[33],
                                             .descriptorType = kind,
                                             .descriptorCount = count};
    }
    return r;
}

// SPIR-V assembly of a partner stage, assembled by spirv-as.
std::vector<uint32_t> Assemble(const std::string& text) {
    SpirvTestTools::TempFile source{".spvasm"};
    SpirvTestTools::TempFile module{".spv"};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before spirv-as opens it.
    std::ofstream{source.path()} << text;
    const SpirvTestTools::ToolRun run = SpirvTestTools::RunCommand(
        "spirv-as --target-env vulkan1.3 " + source.path().string() + " -o " +
        module.path().string() + " 2>&1");
    // A failed assembly prints the tool's output together with the generated text, since that
    // source exists nowhere else. The expectation is nonfatal, so the words are still read and
    // returned.
    EXPECT_EQ(run.exit_code, 0) << run.output << "\n" << text;
    return ReadWords(module.path());
}

std::string TypeDeclarations() {
    // The id names match the strings Reflect produces, prefixed with %. The partner stages share
    // this one list because SPIR-V does not allow the same scalar or vector type to be declared
    // twice, and scalars come first because the vectors refer to them.
    return "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"
           "%uint = OpTypeInt 32 0\n%int = OpTypeInt 32 1\n"
           "%v2float = OpTypeVector %float 2\n%v3float = OpTypeVector %float 3\n"
           "%v4float = OpTypeVector %float 4\n%v2uint = OpTypeVector %uint 2\n"
           "%v3uint = OpTypeVector %uint 3\n%v4uint = OpTypeVector %uint 4\n"
           "%v2int = OpTypeVector %int 2\n%v3int = OpTypeVector %int 3\n"
           "%v4int = OpTypeVector %int 4\n";
}

// A fragment stage that reads and writes nothing.
std::vector<uint32_t> EmptyFragment() {
    // Vulkan requires fragment entry points to declare OriginUpperLeft, even when the stage does
    // nothing.
    return Assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                    "OpEntryPoint Fragment %main \"main\"\n"
                    "OpExecutionMode %main OriginUpperLeft\n" +
                    TypeDeclarations() +
                    "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\n"
                    "OpFunctionEnd\n");
}

// A vertex stage that writes zero to every location the next stage reads.
std::vector<uint32_t> VertexFor(const std::map<uint32_t, std::string>& locations) {
    // The pieces are collected separately because SPIR-V fixes the order of its sections: the
    // entry point with its interface, then decorations, then types and variables, then the
    // function body. Location 2 of type v4float produces %out2, %ptr2 and %zero2 across these
    // strings.
    std::string vars, decorations, stores, interface;
    for (const auto& [location, type] : locations) {
        const std::string name = fmt::format("%out{}", location);
        interface += " " + name;
        decorations += fmt::format("OpDecorate {} Location {}\n", name, location);
        vars += fmt::format("%ptr{0} = OpTypePointer Output %{1}\n{2} = OpVariable %ptr{0} "
                            "Output\n%zero{0} = OpConstantNull %{1}\n",
                            location, type, name);
        stores += fmt::format("OpStore {} %zero{}\n", name, location);
    }
    return Assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                    "OpEntryPoint Vertex %main \"main\"" +
                    interface + "\n" + decorations + TypeDeclarations() + vars +
                    "%main = OpFunction %void None %fn\n%entry = OpLabel\n" + stores +
                    "OpReturn\nOpFunctionEnd\n");
}

// An empty vertex stage, ahead of a tessellation control partner that reads nothing.
std::vector<uint32_t> EmptyVertex() {
    return VertexFor({});
}

// A tessellation control stage of three output vertices that declares, unwritten, every
// per-vertex and per-patch output the evaluation stage reads.
std::vector<uint32_t> TessControlFor(const Reflection& evaluation) {
    std::string interface, decorations, types, vars;
    // Array lengths have to be ids of constants. The set makes each constant appear once, and 3 is
    // always in it because the per-vertex arrays below refer to %c3.
    std::set<uint32_t> lengths{3};
    for (const auto& [location, input] : evaluation.vertex_inputs) {
        lengths.insert(input.first.begin(), input.first.end());
    }
    for (const uint32_t length : lengths) {
        types += fmt::format("%c{0} = OpConstant %uint {0}\n", length);
    }
    for (const auto& [location, input] : evaluation.vertex_inputs) {
        std::string type = "%" + input.second;
        // `input.first` lists the outermost length first, while an array type can only be declared
        // after its element, so the walk runs backwards. Lengths {2, 3} at location 1 declare
        // %v1_arr3 over the element and then %v1_arr2 over %v1_arr3.
        for (auto it = input.first.rbegin(); it != input.first.rend(); ++it) {
            const std::string next = fmt::format("%v{}_arr{}", location, *it);
            types += fmt::format("{} = OpTypeArray {} %c{}\n", next, type, *it);
            type = next;
        }
        // Each per-vertex output gets one more array level of 3, which has to agree with
        // OutputVertices 3 in the text below.
        types += fmt::format("%v{0}_vertices = OpTypeArray {1} %c3\n%v{0}_ptr = OpTypePointer "
                             "Output %v{0}_vertices\n",
                             location, type);
        vars += fmt::format("%v{0} = OpVariable %v{0}_ptr Output\n", location);
        decorations += fmt::format("OpDecorate %v{} Location {}\n", location, location);
        interface += fmt::format(" %v{}", location);
    }
    // Patch outputs exist once per patch, so they have no vertex dimension and carry the Patch
    // decoration instead. The p prefix keeps their ids apart from the per-vertex ones.
    for (const auto& [location, type] : evaluation.patch_inputs) {
        types += fmt::format("%p{0}_ptr = OpTypePointer Output %{1}\n", location, type);
        vars += fmt::format("%p{0} = OpVariable %p{0}_ptr Output\n", location);
        decorations += fmt::format("OpDecorate %p{0} Location {0}\nOpDecorate %p{0} Patch\n",
                                   location);
        interface += fmt::format(" %p{}", location);
    }
    return Assemble("OpCapability Shader\nOpCapability Tessellation\n"
                    "OpMemoryModel Logical GLSL450\n"
                    "OpEntryPoint TessellationControl %main \"main\"" +
                    interface + "\nOpExecutionMode %main OutputVertices 3\n" + decorations +
                    TypeDeclarations() + types + vars +
                    "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\n"
                    "OpFunctionEnd\n");
}

// Reads the component count from the second character of a vector name, so "v2int" gives
// eR32G32Sint; a name without the leading v counts as one component. Four components are handled
// by the default case.
vk::Format FormatOf(const std::string& type) {
    const bool is_float = type.ends_with("float");
    // "uint" also ends with "int", so unsigned types have to be ruled out explicitly.
    const bool is_int = type.ends_with("int") && !type.ends_with("uint");
    const char count = type.starts_with("v") ? type[1] : '1';
    switch (count) {
    case '1':
        return is_float ? vk::Format::eR32Sfloat
                        : (is_int ? vk::Format::eR32Sint : vk::Format::eR32Uint);
    case '2':
        return is_float ? vk::Format::eR32G32Sfloat
                        : (is_int ? vk::Format::eR32G32Sint : vk::Format::eR32G32Uint);
    case '3':
        return is_float ? vk::Format::eR32G32B32Sfloat
                        : (is_int ? vk::Format::eR32G32B32Sint : vk::Format::eR32G32B32Uint);
    default:
        return is_float ? vk::Format::eR32G32B32A32Sfloat
                        : (is_int ? vk::Format::eR32G32B32A32Sint
                                  : vk::Format::eR32G32B32A32Uint);
    }
}

template <typename T>
T Check(vk::ResultValue<T> result) {
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    return std::move(result.value);
}

// Execution model numbers from the SPIR-V specification, compared with the operand Reflect took
// from the entry point.
enum : uint32_t {
    kVertex = 0, kTessControl = 1, kTessEvaluation = 2, kGeometry = 3, kFragment = 4,
    kCompute = 5,
};

class CorpusRecompileTest : public VulkanTest::LavapipeTest,
                            public testing::WithParamInterface<CorpusShader> {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        profile = Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12, nullptr);
    }
    void TearDownOnLavapipe() override {
        // Destroying the instance before reading `watch` includes validation messages raised by
        // the teardown itself.
        instance.reset();
        EXPECT_EQ(watch.Unexpected(), std::vector<std::string>{});
    }

    // Creates the module's pipeline (and destroys it): a compute pipeline, or a graphics one
    // with the partner stages the module's stage needs.
    void CreatePipeline(const std::vector<uint32_t>& words, const Reflection& r) {
        const vk::Device device = instance->GetDevice();
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        const vk::ShaderStageFlags all = vk::ShaderStageFlagBits::eAll;
        // Iterates over copies, so setting the flags does not alter the reflection. All stages are
        // allowed because this one layout serves compute and graphics pipelines alike.
        for (auto [key, binding] : r.bindings) {
            binding.stageFlags = all;
            bindings.push_back(binding);
        }
        const vk::UniqueDescriptorSetLayout set_layout =
            Check(device.createDescriptorSetLayoutUnique(
                {.bindingCount = static_cast<uint32_t>(bindings.size()),
                 .pBindings = bindings.data()}));
        const vk::PushConstantRange push{.stageFlags = all, .offset = 0, .size = 120};
        const vk::DescriptorSetLayout raw_layout = *set_layout;
        // The push range is handed over in any case, but with a count of 0 Vulkan ignores the
        // pointer, so a module without push constants gets a layout without a range.
        const vk::UniquePipelineLayout layout = Check(device.createPipelineLayoutUnique(
            {.setLayoutCount = 1,
             .pSetLayouts = &raw_layout,
             .pushConstantRangeCount = r.push_constants ? 1u : 0u,
             .pPushConstantRanges = &push}));
        // Unlike the layouts, this is a raw handle, so every way out of the method below has to
        // destroy it.
        const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
        if (r.model == kCompute) {
            Check(device.createComputePipelineUnique(
                {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                               .module = module,
                               .pName = "main"},
                     .layout = *layout}));
            device.destroyShaderModule(module);
            return;
        }
        std::vector<vk::ShaderModule> partners;
        std::vector<vk::PipelineShaderStageCreateInfo> stages;
        // Stages are added in pipeline order. The name is a string literal, so its pointer
        // outlives the vector.
        const auto add = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule m) {
            stages.push_back({.stage = stage, .module = m, .pName = "main"});
        };
        const auto partner = [&](const std::vector<uint32_t>& partner_words) {
            // Partner modules are remembered so that they can be destroyed together after the
            // pipeline has been created.
            partners.push_back(Vulkan::CompileSPV(partner_words, device));
            return partners.back();
        };
        // Only the vertex case fills `vertex_inputs` and only the fragment case fills
        // `fragment_outputs`. The other stages leave both empty and so get no vertex attributes
        // and no color attachments.
        std::map<uint32_t, std::string> fragment_outputs;
        std::map<uint32_t, std::string> vertex_inputs;
        vk::PrimitiveTopology topology = vk::PrimitiveTopology::eTriangleList;
        switch (r.model) {
        case kVertex:
            add(vk::ShaderStageFlagBits::eVertex, module);
            add(vk::ShaderStageFlagBits::eFragment, partner(EmptyFragment()));
            vertex_inputs = r.inputs;
            break;
        case kGeometry:
            add(vk::ShaderStageFlagBits::eVertex, partner(VertexFor(r.inputs)));
            add(vk::ShaderStageFlagBits::eGeometry, module);
            add(vk::ShaderStageFlagBits::eFragment, partner(EmptyFragment()));
            // A geometry stage's input primitive has to fit the topology, and the number of
            // vertices per input reveals it: 1 for points, 2 for lines. Any other count, including
            // 0 when no arrayed input was seen, falls back to triangles.
            topology = r.input_vertices == 1   ? vk::PrimitiveTopology::ePointList
                       : r.input_vertices == 2 ? vk::PrimitiveTopology::eLineList
                                               : vk::PrimitiveTopology::eTriangleList;
            break;
        case kTessEvaluation:
            add(vk::ShaderStageFlagBits::eVertex, partner(EmptyVertex()));
            add(vk::ShaderStageFlagBits::eTessellationControl, partner(TessControlFor(r)));
            add(vk::ShaderStageFlagBits::eTessellationEvaluation, module);
            add(vk::ShaderStageFlagBits::eFragment, partner(EmptyFragment()));
            // A pipeline with tessellation stages has to use the patch list topology; the same
            // value decides below whether the tessellation state is passed.
            topology = vk::PrimitiveTopology::ePatchList;
            break;
        case kFragment:
            add(vk::ShaderStageFlagBits::eVertex, partner(VertexFor(r.inputs)));
            add(vk::ShaderStageFlagBits::eFragment, module);
            fragment_outputs = r.outputs;
            break;
        default:
            // Reached by execution models without a case above, including the ~0u of a module that
            // has no entry point. No partner has been created yet, so only the module itself has
            // to be destroyed.
            ADD_FAILURE() << "no partner stages for execution model " << r.model;
            device.destroyShaderModule(module);
            return;
        }
        std::vector<vk::VertexInputAttributeDescription> attributes;
        for (const auto& [location, type] : vertex_inputs) {
            // The attributes may overlap at offset 0 because nothing is drawn. The stride of 16
            // bytes holds the largest format FormatOf returns, four 32-bit components.
            attributes.push_back({.location = location, .binding = 0, .format = FormatOf(type)});
        }
        const vk::VertexInputBindingDescription vertex_binding{.binding = 0, .stride = 16};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{
            .vertexBindingDescriptionCount = attributes.empty() ? 0u : 1u,
            .pVertexBindingDescriptions = &vertex_binding,
            .vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size()),
            .pVertexAttributeDescriptions = attributes.data()};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{.topology = topology};
        const vk::PipelineTessellationStateCreateInfo tessellation{.patchControlPoints = 3};
        // Viewport and scissor are dynamic state, so only their counts are given and no values
        // have to be supplied.
        const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1,
                                                           .scissorCount = 1};
        const vk::PipelineRasterizationStateCreateInfo raster{.lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        const vk::DynamicState dynamic[] = {vk::DynamicState::eViewport,
                                            vk::DynamicState::eScissor};
        const vk::PipelineDynamicStateCreateInfo dynamic_state{.dynamicStateCount = 2,
                                                               .pDynamicStates = dynamic};
        std::vector<vk::Format> formats;
        std::vector<vk::PipelineColorBlendAttachmentState> blends;
        for (const auto& [location, type] : fragment_outputs) {
            // The map is sorted by location, so resizing only ever grows the vectors. Outputs at 0
            // and 2 give three attachments, with index 1 left undefined and its write mask empty.
            // Both vectors must keep the same length, because they supply the attachment counts of
            // two linked structures.
            formats.resize(location + 1, vk::Format::eUndefined);
            blends.resize(location + 1);
            formats[location] = FormatOf(type);
            blends[location].colorWriteMask =
                vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        }
        const vk::PipelineColorBlendStateCreateInfo blend{
            .attachmentCount = static_cast<uint32_t>(blends.size()),
            .pAttachments = blends.data()};
        // Chained through pNext, this describes the attachments for dynamic rendering, which is
        // why no render pass object is created.
        const vk::PipelineRenderingCreateInfo rendering{
            .colorAttachmentCount = static_cast<uint32_t>(formats.size()),
            .pColorAttachmentFormats = formats.data(),
            .depthAttachmentFormat = vk::Format::eD32Sfloat};
        const vk::PipelineDepthStencilStateCreateInfo depth{};
        // The returned unique handle is discarded, so the pipeline is destroyed again at once.
        // Creating it is the check: Check reports a failed result, and `watch` collects validation
        // messages until teardown.
        Check(device.createGraphicsPipelineUnique(
            {}, {.pNext = &rendering,
                 .stageCount = static_cast<uint32_t>(stages.size()),
                 .pStages = stages.data(),
                 .pVertexInputState = &vertex_input,
                 .pInputAssemblyState = &assembly,
                 .pTessellationState =
                     topology == vk::PrimitiveTopology::ePatchList ? &tessellation : nullptr,
                 .pViewportState = &viewport,
                 .pRasterizationState = &raster,
                 .pMultisampleState = &multisample,
                 .pDepthStencilState = &depth,
                 .pColorBlendState = &blend,
                 .pDynamicState = &dynamic_state,
                 .layout = *layout}));
        device.destroyShaderModule(module);
        for (const vk::ShaderModule m : partners) {
            device.destroyShaderModule(m);
        }
    }

    // Declared before `instance`, so it is destroyed after it.
    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    Shader::Profile profile{};
};

// Builds the tool's command line for one shader, runs it, and then follows one of two paths: a
// refused row has to fail in the stated way, while any other row has to yield a valid module,
// which also gets a pipeline if it touches memory.
TEST_P(CorpusRecompileTest, RecompilesThroughTheShaderToolWithItsOptions) {
    const CorpusShader& shader = GetParam();
    const fs::path options = fs::path(shader.dir->source) / (shader.name + ".recompile");
    const std::optional<Row> row = ReadRow(options);
    // Every corpus shader needs a .recompile file, so adding a shader without one fails here
    // instead of being skipped.
    ASSERT_TRUE(row.has_value()) << "no options beside the shader: " << options;
    if (row->not_a_program) {
        return; // the decoder's instruction lists: the opcode sweep recompiles each instruction
    }
    // Has to live until the tool has finished, since the command refers to the files held here.
    std::vector<std::unique_ptr<SpirvTestTools::TempFile>> files;
    const SpirvTestTools::TempFile out{".spv"};
    // The tool takes the stage first: the device's profile goes right after it.
    std::string arguments = Arguments(*row, shader, files);
    const size_t stage = arguments.find("--stage ");
    ASSERT_NE(stage, std::string::npos) << options;
    // "--stage " is 8 characters long, so the search starts at the stage's value and finds the
    // space behind it. In " --stage ps X ", the option is at 1, the value at 9 and the insertion
    // point at 11. Arguments ends its text with a space, so one is found even if the stage is the
    // last option.
    arguments.insert(arguments.find(' ', stage + 8), ProfileOptions(profile));
    const std::string command = std::string(GCN_DIS_PATH) + " --spirv " + arguments + "-o " +
                                out.path().string() + " 2>&1";
    const SpirvTestTools::ToolRun run = SpirvTestTools::RunCommand(command);
    // Checked before the two paths split, so a row that expects a stop also fails when the tool
    // answers with this text.
    EXPECT_EQ(run.output.find("not built"), std::string::npos) << run.output;
    if (row->stop) {
        EXPECT_NE(run.exit_code, 0) << command;
        EXPECT_NE(run.output.find(*row->stop), std::string::npos)
            << "expected the stop \"" << *row->stop << "\"\n" << run.output;
        // An output file that exists but is empty is accepted; only written content counts as a
        // module.
        EXPECT_FALSE(fs::exists(out.path()) && fs::file_size(out.path()) > 0)
            << "a module was written for a refused input";
        return;
    }
    // Stops the test here, because without a successful run there is no module to read.
    ASSERT_EQ(run.exit_code, 0) << command << "\n" << run.output;
    const std::vector<uint32_t> words = ReadWords(out.path());
    // Fatal on purpose: Reflect indexes operands and follows ids on the assumption that the module
    // is well formed.
    ASSERT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    const Reflection reflection = Reflect(words);
    if (reflection.TouchesMemory()) {
        CreatePipeline(words, reflection);
    }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "a-b.c" in the
// cfg folder becomes "cfg_a_b_c". Names that differ only in replaced characters would collide, and
// test names have to be unique. The cast is needed because isalnum is undefined for negative char
// values.
std::string RowName(const testing::TestParamInfo<CorpusShader>& info) {
    std::string name = std::string(info.param.dir->key) + "_" + info.param.name;
    std::ranges::replace_if(
        name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusRecompileTest, testing::ValuesIn(CorpusShaders()),
                         RowName);

} // namespace
} // namespace ShaderRunTest::CorpusRecompile
