#pragma once
// Runs the installed SPIR-V tools on modules the tests build. A missing tool fails the
// test: CI installs spirv-tools, so a silent skip would hide a broken install.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace SpirvTestTools {

struct ToolRun {
    int exit_code = -1;
    std::string output; // stdout and stderr together
};

// Runs a fixed command line built by the test itself.
ToolRun RunCommand(const std::string& command);
bool HaveTool(const char* name);

// A file in the temporary folder, unique per process and call, removed on destruction.
class TempFile {
public:
    explicit TempFile(const char* suffix);
    ~TempFile();
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

void WriteWords(const std::filesystem::path& path, std::span<const std::uint32_t> words);

// spirv-val with the given --target-env and further options (such as the
// block layout the device enables); the tool's message on failure.
testing::AssertionResult SpirvValid(std::span<const std::uint32_t> words, const char* target_env,
                                    const char* options = "");
// spirv-dis text of the module (for failure messages and the benchmark).
std::string Disassemble(std::span<const std::uint32_t> words);

// Assembles every text with spirv-as in one run (numeric ids kept, SPIR-V 1.6) and returns, per
// text, the words of its last instruction; the lines before it may declare what that one needs
// (types of switch selectors, extended-set imports). One instruction per line. An independent
// source of expected words: spirv-as takes opcodes, operand layouts and extended-instruction
// numbers from its own grammar. Fails the test and returns nothing when the tool is missing
// or refuses the text.
std::vector<std::vector<std::uint32_t>> AssembleEach(const std::vector<std::string>& texts);

} // namespace SpirvTestTools
