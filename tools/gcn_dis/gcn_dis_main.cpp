// gcn-dis: prints GCN machine code one instruction per line, in the decoder's notation.
//   gcn-dis FILE            raw little-endian code words (for example an object's .text)
//   gcn-dis --hex WORD...   words given as hex numbers, with or without 0x
//   --cfg or --dot before either form prints the control-flow graph instead (blocks with
//   their ranges and successors, or Graphviz text)
//   --ir --stage STAGE before either form prints the IR program the recompiler translates
//   the code into, for the stage named as in the dump files (fs, vs, gs, es, hs, ls, cs) or
//   the domain stage: a tessellation-evaluation shader on VS (ds) or ES (ds-es) hardware
//   --spirv --stage STAGE [options] (FILE | --hex WORD...) -o OUT.spv recompiles the code into
//   a SPIR-V module, written only when it is complete. Options:
//     --user-data N=VALUE       user-data register N (0-15)
//     --memory ADDRESS=FILE     the file's bytes at a guest address below 2^40
//     --runtime NAME=VALUE      a field of the runtime record (array elements as NAME[I])
//     --profile NAME=VALUE      a field of the device profile
//     --ls-stride BYTES         a local (LS) stage's bytes per vertex for the hull stage
//     --copy-shader FILE        a geometry stage's copy shader (raw code words), placed in
//                               guest memory after the other blobs; the geometry record's
//                               copy-shader address and word count then describe it
//   The tessellation stages read their tessellation constants from guest memory: a --memory
//   blob whose V# the --user-data registers hold; control points, domain, topology and
//   partitioning are the tcs_info and tes_info runtime fields.
#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <fmt/format.h>
#include "shader_recompiler/frontend/decode.h"
#include "tools/gcn_dis/gcn_cfg_listing.h"
#include "tools/gcn_dis/gcn_format.h"
#include "tools/gcn_dis/gcn_ir_listing.h"
#include "tools/gcn_dis/gcn_spirv.h"

namespace {

// Asked for with --help: to standard output and success; after bad arguments: to standard
// error and failure.
int Usage(std::FILE* out = stderr) {
    std::fputs("usage: gcn-dis [--cfg | --dot | --ir --stage STAGE] FILE\n"
               "       gcn-dis [--cfg | --dot | --ir --stage STAGE] --hex WORD...\n"
               "       gcn-dis --spirv --stage STAGE [--user-data N=VALUE]\n"
               "               [--memory ADDRESS=FILE] [--runtime NAME=VALUE]\n"
               "               [--profile NAME=VALUE] [--copy-shader FILE]\n"
               "               [--ls-stride BYTES]\n"
               "               (FILE | --hex WORD...) -o OUT.spv\n",
               out);
    return out == stdout ? 0 : 2;
}

bool ParseHexWord(std::string_view text, uint32_t* word) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 8) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *word, 16);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool ReadBytes(const char* path, std::vector<uint8_t>* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "gcn-dis: cannot open %s\n", path);
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        std::fprintf(stderr, "gcn-dis: cannot read %s\n", path);
        return false;
    }
    return true;
}

bool ReadWords(const char* path, std::vector<uint32_t>* words) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "gcn-dis: cannot open %s\n", path);
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() % 4 != 0) {
        std::fprintf(stderr, "gcn-dis: %s: size %zu is not a whole number of 32-bit words\n", path,
                     bytes.size());
        return false;
    }
    words->resize(bytes.size() / 4);
    for (size_t i = 0; i < words->size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        (*words)[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
    }
    return true;
}

// NAME=VALUE split at the first '='.
bool SplitAssignment(std::string_view text, std::string_view* name, std::string_view* value) {
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return false;
    }
    *name = text.substr(0, equals);
    *value = text.substr(equals + 1);
    return true;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "gcn-dis: %s\n", message.c_str());
    return 1;
}

int RunSpirv(int argc, char** argv) {
    if (argc < 4 || std::string_view(argv[2]) != "--stage") {
        return Usage();
    }
    const auto stage = Shader::Disassembler::ParseStageName(argv[3]);
    if (!stage) {
        std::fprintf(stderr, "gcn-dis: unknown stage %s (%s)\n", argv[3],
                     std::string(Shader::Disassembler::kStageNames).c_str());
        return 2;
    }
    Shader::Disassembler::SpirvSettings settings = Shader::Disassembler::DefaultSettings(*stage);
    std::vector<uint32_t> words;
    const char* output = nullptr;
    const char* copy_shader = nullptr;
    bool have_code = false;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        std::string_view name, value;
        if (arg == "-o") {
            if (!has_value) {
                return Usage();
            }
            output = argv[++i];
        } else if (arg == "--copy-shader") {
            if (!has_value || copy_shader != nullptr) {
                return Usage();
            }
            copy_shader = argv[++i];
        } else if (arg == "--ls-stride") {
            uint64_t stride = 0;
            if (!has_value || !Shader::Disassembler::ParseNumber(argv[++i], &stride) ||
                stride >> 32 != 0) {
                return Usage();
            }
            settings.extras.ls_stride = static_cast<uint32_t>(stride);
        } else if (arg == "--hex") {
            if (have_code || !has_value) {
                return Usage();
            }
            have_code = true;
            while (i + 1 < argc && argv[i + 1][0] != '-') {
                uint32_t word = 0;
                if (!ParseHexWord(argv[++i], &word)) {
                    return Fail(fmt::format("not a hex word: {}", argv[i]));
                }
                words.push_back(word);
            }
        } else if (arg == "--user-data" || arg == "--memory" || arg == "--runtime" ||
                   arg == "--profile") {
            if (!has_value) {
                return Usage();
            }
            const std::string_view assignment = argv[++i];
            if (!SplitAssignment(assignment, &name, &value)) {
                return Fail(fmt::format("{} needs NAME=VALUE, got {}", arg, assignment));
            }
            std::string error;
            if (arg == "--runtime") {
                error = Shader::Disassembler::SetRuntimeField(settings.runtime_info, name, value);
            } else if (arg == "--profile") {
                error = Shader::Disassembler::SetProfileField(settings.profile, name, value);
            } else if (arg == "--user-data") {
                uint64_t index = 0, word = 0;
                if (!Shader::Disassembler::ParseNumber(name, &index) || index >= 16) {
                    error = fmt::format("user-data register {} is not 0-15", name);
                } else if (!Shader::Disassembler::ParseNumber(value, &word) || word >> 32 != 0) {
                    error = fmt::format("malformed user-data value {}", value);
                } else {
                    settings.user_data[index] = static_cast<uint32_t>(word);
                }
            } else {
                uint64_t address = 0;
                Shader::Disassembler::GuestBlob blob;
                const std::string path{value};
                if (!Shader::Disassembler::ParseNumber(name, &address)) {
                    error = fmt::format("malformed memory address {}", name);
                } else if (!ReadBytes(path.c_str(), &blob.bytes)) {
                    return 1;
                } else {
                    blob.address = address;
                    settings.memory.push_back(std::move(blob));
                }
            }
            if (!error.empty()) {
                return Fail(error);
            }
        } else if (arg.starts_with("-") || have_code) {
            return Usage();
        } else {
            have_code = true;
            if (!ReadWords(argv[i], &words)) {
                return 1;
            }
        }
    }
    if (!have_code || output == nullptr) {
        return Usage();
    }
    if (words.empty()) {
        return Fail("no code to translate");
    }
    if (copy_shader != nullptr) {
        std::vector<uint8_t> bytes;
        if (!ReadBytes(copy_shader, &bytes)) {
            return 1;
        }
        if (const std::string error =
                Shader::Disassembler::PlaceCopyShader(settings, std::move(bytes));
            !error.empty()) {
            return Fail(error);
        }
    }
    if (const std::string error = Shader::Disassembler::MapGuestMemory(settings.memory);
        !error.empty()) {
        return Fail(error);
    }
    // A recompiler stop ends the process here, before anything is written; a full resource
    // list is reported by its error.
    std::vector<uint32_t> module;
    try {
        module = Shader::Disassembler::RecompileToSpirv(words, settings);
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(reinterpret_cast<const char*>(module.data()),
                   static_cast<std::streamsize>(module.size() * sizeof(uint32_t)));
        file.close();
    }
    if (!file) {
        std::remove(output);
        return Fail(fmt::format("cannot write {}", output));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        return Usage(stdout);
    }
    if (argc > 1 && std::string_view(argv[1]) == "--spirv") {
        return RunSpirv(argc, argv);
    }
    const std::string_view graph = argc > 1 ? std::string_view(argv[1]) : std::string_view{};
    const bool cfg = graph == "--cfg", dot = graph == "--dot", ir = graph == "--ir";
    if (cfg || dot) {
        --argc;
        ++argv;
    }
    Shader::Disassembler::ToolStage stage{Shader::HwStage::Compute, Shader::SwStage::Compute};
    if (ir) {
        if (argc < 4 || std::string_view(argv[2]) != "--stage") {
            return Usage();
        }
        const auto parsed = Shader::Disassembler::ParseStageName(argv[3]);
        if (!parsed) {
            std::fprintf(stderr, "gcn-dis: unknown stage %s (%s)\n", argv[3],
                         std::string(Shader::Disassembler::kStageNames).c_str());
            return 2;
        }
        stage = *parsed;
        argc -= 3;
        argv += 3;
    }
    if (argc < 2) {
        return Usage();
    }
    std::vector<uint32_t> words;
    if (std::string_view(argv[1]) == "--hex") {
        if (argc < 3) {
            return Usage();
        }
        for (int i = 2; i < argc; ++i) {
            uint32_t word = 0;
            if (!ParseHexWord(argv[i], &word)) {
                std::fprintf(stderr, "gcn-dis: not a hex word: %s\n", argv[i]);
                return 1;
            }
            words.push_back(word);
        }
    } else if (argc != 2 || !ReadWords(argv[1], &words)) {
        return argc != 2 ? Usage() : 1;
    }

    if (ir) {
        if (words.empty()) {
            std::fputs("gcn-dis: no code to translate\n", stderr);
            return 1;
        }
        try {
            std::fputs(Shader::Disassembler::FormatIrProgram(words, stage).c_str(), stdout);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "gcn-dis: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    if (cfg || dot) {
        const std::string text = cfg ? Shader::Disassembler::FormatControlFlowGraph(words)
                                     : Shader::Disassembler::FormatControlFlowGraphDot(words);
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    Shader::GcnCodeSlice code(words);
    Shader::GcnDecoder decoder;
    while (!code.atEnd()) {
        const size_t index = static_cast<size_t>(code.cursor - words.data());
        const Shader::GcnInstruction inst = decoder.decodeInstruction(code);
        std::string raw;
        for (uint32_t w = 0; w < inst.length / 4; ++w) {
            raw += fmt::format(" {:08x}", words[index + w]);
        }
        fmt::print("{:06x}: {:<56} ; {} bytes:{}\n", index * 4,
                   Shader::Disassembler::FormatInstruction(inst), inst.length, raw);
    }
    return 0;
}
