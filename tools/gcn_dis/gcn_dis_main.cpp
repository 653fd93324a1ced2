// gcn-dis: prints GCN machine code one instruction per line, in the decoder's notation.
//   gcn-dis FILE            raw little-endian code words (for example an object's .text)
//   gcn-dis --hex WORD...   words given as hex numbers, with or without 0x
//   --cfg or --dot before either form prints the control-flow graph instead (blocks with
//   their ranges and successors, or Graphviz text)
//   --ir --stage STAGE before either form prints the IR program the recompiler translates
//   the code into, for the stage named as in the dump files (fs, vs, gs, es, hs, ls, cs)
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <fmt/format.h>
#include "shader_recompiler/frontend/decode.h"
#include "tools/gcn_dis/gcn_cfg_listing.h"
#include "tools/gcn_dis/gcn_format.h"
#include "tools/gcn_dis/gcn_ir_listing.h"

namespace {

int Usage() {
    std::fputs("usage: gcn-dis [--cfg | --dot | --ir --stage STAGE] FILE\n"
               "       gcn-dis [--cfg | --dot | --ir --stage STAGE] --hex WORD...\n",
               stderr);
    return 2;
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

} // namespace

int main(int argc, char** argv) {
    const std::string_view graph = argc > 1 ? std::string_view(argv[1]) : std::string_view{};
    const bool cfg = graph == "--cfg", dot = graph == "--dot", ir = graph == "--ir";
    if (cfg || dot) {
        --argc;
        ++argv;
    }
    Shader::HwStage stage = Shader::HwStage::Compute;
    if (ir) {
        if (argc < 4 || std::string_view(argv[2]) != "--stage") {
            return Usage();
        }
        const auto parsed = Shader::Disassembler::ParseStageName(argv[3]);
        if (!parsed) {
            std::fprintf(stderr, "gcn-dis: unknown stage %s (fs, vs, gs, es, hs, ls, cs)\n",
                         argv[3]);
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
        std::fputs(Shader::Disassembler::FormatIrProgram(words, stage).c_str(), stdout);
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
