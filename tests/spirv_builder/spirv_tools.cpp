/*
 * Hands word streams to the command-line SPIR-V tools and turns what comes back into gtest results
 * or plain words. Tool calls follow one path: a temporary file gets the input, the shell runs the
 * tool, and the exit code and merged output decide the result. A failed validation also
 * disassembles the same words for its message. Going the other way, text is assembled and the
 * binary is cut into instructions again. A tool that is not found gives a failure or a note in
 * place of a result.
 */
#include "tests/spirv_builder/spirv_tools.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace SpirvTestTools {

ToolRun RunCommand(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        run.output = "popen failed";
        return run;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        run.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    // A tool ended by a signal has no exit status and is reported as -1, the value a failed popen
    // also leaves, so comparing with zero covers both.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool HaveTool(const char* name) {
    return RunCommand(std::string{"command -v "} + name).exit_code == 0;
}

TempFile::TempFile(const char* suffix) {
    // The process id separates test programs running side by side, and the atomic counter
    // separates files and threads within one.
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("duskrend-spirv-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
             suffix);
}

TempFile::~TempFile() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void WriteWords(const std::filesystem::path& path, std::span<const std::uint32_t> words) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(words.size_bytes()));
}

testing::AssertionResult SpirvValid(std::span<const std::uint32_t> words, const char* target_env,
                                    const char* options) {
    if (!HaveTool("spirv-val")) {
        return testing::AssertionFailure() << "spirv-val is not installed (package spirv-tools)";
    }
    TempFile file{".spv"};
    WriteWords(file.path(), words);
    const ToolRun run = RunCommand(std::string{"spirv-val --target-env "} + target_env + " " +
                                   options + " " + file.path().string());
    if (run.exit_code == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "spirv-val: " << run.output << "\n"
                                       << Disassemble(words);
}

std::string Disassemble(std::span<const std::uint32_t> words) {
    if (!HaveTool("spirv-dis")) {
        return "(spirv-dis is not installed)";
    }
    TempFile file{".spv"};
    WriteWords(file.path(), words);
    return RunCommand("spirv-dis --raw-id " + file.path().string()).output;
}

namespace {

// The instructions spirv-as assembles from the lines; empty after a test failure.
std::vector<std::vector<std::uint32_t>> AssembleLines(const std::vector<std::string>& lines) {
    TempFile source{".spvasm"};
    TempFile binary{".spv"};
    {
        // The inner scope closes the stream, which flushes the text to the file before spirv-as
        // opens it.
        std::ofstream out(source.path());
        for (const std::string& line : lines) {
            out << line << '\n';
        }
    }
    const ToolRun run = RunCommand("spirv-as --preserve-numeric-ids --target-env spv1.6 " +
                                   source.path().string() + " -o " + binary.path().string());
    if (run.exit_code != 0) {
        ADD_FAILURE() << "spirv-as refused the text: " << run.output;
        return {};
    }
    std::ifstream in(binary.path(), std::ios::binary);
    std::vector<std::uint32_t> words;
    std::uint32_t word;
    while (in.read(reinterpret_cast<char*>(&word), sizeof(word))) {
        words.push_back(word);
    }
    std::vector<std::vector<std::uint32_t>> instructions;
    // Skips the five header words, then steps by the word count in the high half of each
    // instruction's first word: 0x00020011 moves on by two.
    for (std::size_t i = 5; i < words.size();) {
        const std::size_t count = words[i] >> 16;
        // A count of zero would never advance, and one past the end would copy beyond the vector.
        if (count == 0 || i + count > words.size()) {
            ADD_FAILURE() << "spirv-as output is cut at word " << i;
            return {};
        }
        instructions.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i),
                                  words.begin() + static_cast<std::ptrdiff_t>(i + count));
        i += count;
    }
    // Callers match instructions to lines by index, so the two counts must agree.
    if (instructions.size() != lines.size()) {
        ADD_FAILURE() << "spirv-as wrote " << instructions.size() << " instructions for "
                      << lines.size() << " lines";
        return {};
    }
    return instructions;
}

} // namespace

std::vector<std::vector<std::uint32_t>> AssembleEach(const std::vector<std::string>& texts) {
    if (!HaveTool("spirv-as")) {
        ADD_FAILURE() << "spirv-as is not installed (package spirv-tools)";
        return {};
    }
    // Single instructions go through one run; a text with declarations before its instruction
    // gets a run of its own, since texts may declare the same ids.
    std::vector<std::vector<std::uint32_t>> last(texts.size());
    std::vector<std::string> single;
    std::vector<std::size_t> single_index;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < texts[t].size()) {
            std::size_t end = texts[t].find('\n', start);
            end = end == std::string::npos ? texts[t].size() : end;
            // Blank lines are dropped, so a single instruction that ends in a newline still counts
            // as one line.
            if (end > start) {
                lines.push_back(texts[t].substr(start, end - start));
            }
            start = end + 1;
        }
        if (lines.size() == 1) {
            single.push_back(lines[0]);
            // Remembers the text's place, so results of the shared run return to the caller's
            // order: if texts 0 and 2 are single, instruction 1 goes to last[2].
            single_index.push_back(t);
            continue;
        }
        auto instructions = AssembleLines(lines);
        if (instructions.empty()) {
            return {};
        }
        last[t] = std::move(instructions.back());
    }
    if (!single.empty()) {
        auto instructions = AssembleLines(single);
        if (instructions.empty()) {
            return {};
        }
        for (std::size_t i = 0; i < single.size(); ++i) {
            last[single_index[i]] = std::move(instructions[i]);
        }
    }
    return last;
}

} // namespace SpirvTestTools
