/*
 * Brings llc's listings and gcn-dis's output into a form in which they can be compared as strings.
 * The listing reader yields one entry for each line with an encoding comment, carrying its text,
 * label, byte count and words. Tests run gcn-dis through the shell helper and pass both texts
 * through the same normalisation, which drops differences of spelling. The GFX10 helper stands
 * apart and rewrites a single word in place.
 */
#include "tests/shader_frontend/gcn_test_util.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/wait.h>

namespace GcnTest {

std::vector<ListingLine> ReadListing(const std::string& path) {
    std::vector<ListingLine> lines;
    std::ifstream file(path);
    std::string line;
    std::string pending_label;
    static const std::regex kLabel(R"(^([.\w]+):)");
    while (std::getline(file, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kLabel)) {
            // Kept for the next instruction; of several labels in a row the last one wins.
            pending_label = m[1];
            continue;
        }
        const size_t enc = line.find("; encoding: [");
        if (enc == std::string::npos) {
            continue;
        }
        ListingLine out;
        out.text = line.substr(0, enc);
        out.label = std::move(pending_label);
        pending_label.clear();
        const size_t open = enc + std::string("; encoding: [").size();
        const size_t close = line.find(']', open);
        std::vector<uint8_t> bytes;
        std::string item;
        // The loop includes the closing bracket, because no comma follows the last byte.
        for (size_t i = open; i <= close; ++i) {
            if (i == close || line[i] == ',') {
                bytes.push_back(item.starts_with("0x") ? static_cast<uint8_t>(std::stoul(item, nullptr, 16)) : 0);
                item.clear();
            } else {
                item += line[i];
            }
        }
        out.bytes = bytes.size();
        for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
            // The words are little-endian: ff 03 eb be becomes 0xbeeb03ff. The top byte is widened
            // to unsigned first, so that a value of 0x80 or more does not reach the sign bit of an
            // int.
            out.words.push_back(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                                (uint32_t{bytes[i + 3]} << 24));
        }
        lines.push_back(std::move(out));
    }
    return lines;
}

std::string Normalize(const std::string& text) {
    static const std::regex kSpace(R"(\s+)");
    static const std::regex kRange(R"(\b(s|v|ttmp)\[(\d+):\d+\])");
    static const std::regex kVcc(R"(\bvcc\b)");
    static const std::regex kExec(R"(\bexec\b)");
    // For integers LG and NE are the same compare, and TRU is always-true.
    static const std::regex kIntCmp(R"(^(v_cmpx?)_(lg|ne)_([iu](32|64)))");
    static const std::regex kIntTrue(R"(^(v_cmpx?)_(t|tru)_([iu](32|64)))");
    std::string s = std::regex_replace(text, kSpace, " ");
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Here s[4:7] becomes s4, so the width of a register range is not compared.
    s = std::regex_replace(s, kRange, "$1$2");
    s = std::regex_replace(s, kVcc, "vcc_lo");
    s = std::regex_replace(s, kExec, "exec_lo");
    const size_t space = s.find(' ');
    std::string mnemonic = s.substr(0, space);
    std::string rest = space == std::string::npos ? "" : s.substr(space);
    // The suffix goes before the alias lookup, which needs the exact mnemonic.
    if (mnemonic.ends_with("_e32")) {
        mnemonic.resize(mnemonic.size() - 4);
    }
    static const std::pair<std::string_view, std::string_view> kAliases[] = {
        {"buffer_wbinvl1_vol", "buffer_wbinvl1_sc"},
        {"v_qsad_pk_u16_u8", "v_qsad_u8"},
        {"v_mqsad_pk_u16_u8", "v_mqsad_u8"},
        {"v_fma_mix_f32", "v_mad_mix_f32"},
        {"v_fma_mixlo_f16", "v_mad_mixlo_f16"},
        {"v_fma_mixhi_f16", "v_mad_mixhi_f16"},
    };
    for (const auto& [from, to] : kAliases) {
        if (mnemonic == from) {
            mnemonic = to;
        }
    }
    mnemonic = std::regex_replace(mnemonic, kIntCmp, "$1_ne_$3");
    mnemonic = std::regex_replace(mnemonic, kIntTrue, "$1_t_$3");
    return mnemonic + rest;
}

bool TranscodeGfx10Vop3(uint32_t* w) {
    if ((*w >> 26) != 0x35) {
        return true;
    }
    // Bits 11 to 15 are not carried into the result, so a word that uses them is refused and left
    // unchanged.
    if (*w & 0xF800) {
        return false;
    }
    // The ten-bit opcode is split: its low nine bits go to bits 17 to 25 and its top bit to bit
    // 16. The word 0xd5410005 has opcode 0x141 and becomes 0xd2820005.
    const uint32_t op = (*w >> 16) & 0x3FF;
    *w = 0xD0000000u | ((op & 0x1FF) << 17) | ((op >> 9) << 16) | (*w & 0x7FF);
    return true;
}

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    std::array<char, 4096> buffer;
    size_t n;
    // The pipe is emptied before pclose, which waits for the command; one blocked on a full pipe
    // would not finish.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit, so any other end is reported as -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace GcnTest
