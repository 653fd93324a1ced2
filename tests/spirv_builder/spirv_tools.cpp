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
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool HaveTool(const char* name) {
    return RunCommand(std::string{"command -v "} + name).exit_code == 0;
}

TempFile::TempFile(const char* suffix) {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("duskrend-spirv-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
             suffix);
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void WriteWords(const std::filesystem::path& path, std::span<const std::uint32_t> words) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(words.size_bytes()));
}

testing::AssertionResult SpirvValid(std::span<const std::uint32_t> words, const char* target_env) {
    if (!HaveTool("spirv-val")) {
        return testing::AssertionFailure() << "spirv-val is not installed (package spirv-tools)";
    }
    TempFile file{".spv"};
    WriteWords(file.path(), words);
    const ToolRun run = RunCommand(std::string{"spirv-val --target-env "} + target_env + " " +
                                   file.path().string());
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

} // namespace SpirvTestTools
