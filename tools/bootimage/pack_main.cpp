// duskrend-pack: turns a freestanding guest ELF shared object into a boot image.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/bootimage/guest_elf_packer.h"

namespace {

constexpr const char* kUsage =
    "usage: duskrend-pack input.so output.bin [--version N] [--capabilities N] [--sdk-version N]\n"
    "                     [--default-library L] [--library symbol=library]...\n"
    "                     [--function symbol]... [--module name=module.so]...\n"
    "                     [--deferred-module name=module.so]... [--verbose]\n"
    "Undefined symbols become imports named NID#library; an import is a function when the\n"
    "object calls it (through the PLT or its GOT slot), else data unless --function names it.\n"
    "Modules are linked after the program in the order given; a deferred one is started by the\n"
    "game by name. --verbose lists every import with its kind and why.\n";

// Prints the message and then the full usage text to standard error. The result is the exit
// status, so main can leave with "return UsageError(...)". Files that cannot be read or written,
// and packing errors, skip this and print a single line instead.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "duskrend-pack: %s\n%s", message.c_str(), kUsage);
    return 1;
}

// Accepts plain decimal digits only. std::from_chars skips no spaces and takes no plus sign, and
// the end check refuses trailing text: "7x" stops at the x and fails. A number too large for 64
// bits comes back as an error. value can be changed even on failure (7 in that example), so use it
// only after a true result.
bool ParseNumber(std::string_view text, uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
    BootImageTools::PackOptions options;
    std::vector<std::string> paths;
    bool verbose = false;
    // Options and paths may be mixed in any order. Each argument is handled completely as it is
    // met, so the first bad one ends the run and a later --help is not reached.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--verbose") {
            verbose = true;
            continue;
        }
        if (arg == "--version" || arg == "--capabilities" || arg == "--sdk-version" || arg == "--default-library" ||
            arg == "--library" ||
            arg == "--function" || arg == "--module" || arg == "--deferred-module") {
            if (i + 1 >= argc) {
                return UsageError(std::string(arg) + " needs a value");
            }
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with dashes. Advancing i here keeps the loop from reading it again as an option or
            // path.
            const std::string_view value = argv[++i];
            uint64_t number = 0;
            if (arg == "--version") {
                if (!ParseNumber(value, number) || number < 1 || number > 7) {
                    return UsageError("--version must be 1 to 7, not '" + std::string(value) + "'");
                }
                options.version = static_cast<int>(number);
            } else if (arg == "--sdk-version") {
                // Written as the platform writes it: hexadecimal with 0x, or decimal.
                const bool hex = value.starts_with("0x") || value.starts_with("0X");
                // std::from_chars does not accept a 0x prefix in base 16, so it is cut off first:
                // "0x10" gives 16 while "10" gives 10. A bare "0x" leaves no digits and is refused
                // below.
                const std::string_view digits = hex ? value.substr(2) : value;
                const auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), number, hex ? 16 : 10);
                // number has 64 bits, so 0x100000000 parses without error. The range test has to
                // catch it before the cast below would cut it to 0.
                if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
                    number > 0xFFFFFFFFu) {
                    return UsageError("--sdk-version must be a 32-bit number, not '" + std::string(value) + "'");
                }
                options.sdk_version = static_cast<uint32_t>(number);
            } else if (arg == "--capabilities") {
                if (!ParseNumber(value, number) || number > 1) {
                    return UsageError("--capabilities must be 0 or 1, not '" + std::string(value) + "'");
                }
                options.capabilities = number;
            } else if (arg == "--default-library") {
                if (value.empty()) {
                    return UsageError("--default-library needs a library name");
                }
                options.default_library = value;
            } else if (arg == "--function") {
                if (value.empty()) {
                    return UsageError("--function needs a symbol name");
                }
                options.function_symbols.insert(std::string(value));
            } else if (arg == "--module" || arg == "--deferred-module") {
                // Splits at the first '=', so a path may contain more of them but a module name
                // cannot. "libc.prx=a=b.so" names libc.prx with the path a=b.so. An empty name or
                // path is refused.
                const size_t equals = value.find('=');
                if (equals == std::string_view::npos || equals == 0 || equals + 1 == value.size()) {
                    return UsageError(std::string(arg) + " wants name=module.so, not '" + std::string(value) + "'");
                }
                const std::string module_path(value.substr(equals + 1));
                auto elf = BootImageTools::ReadWholeFile(module_path);
                if (!elf) {
                    std::fprintf(stderr, "duskrend-pack: cannot read %s\n", module_path.c_str());
                    return 1;
                }
                // Both module options append to the same list, so their order on the command line,
                // mixed or not, is the order the packer gets.
                options.modules.push_back(
                    {std::string(value.substr(0, equals)), std::move(*elf), arg == "--deferred-module"});
            } else {
                const size_t equals = value.find('=');
                if (equals == std::string_view::npos || equals == 0 || equals + 1 == value.size()) {
                    return UsageError("--library wants symbol=library, not '" + std::string(value) + "'");
                }
                // When a symbol is given twice, the last library replaces the earlier one.
                options.symbol_libraries[std::string(value.substr(0, equals))] = value.substr(equals + 1);
            }
            continue;
        }
        // Only a double dash marks an unknown option; an argument such as "-x" is kept as a path
        // and counted below.
        if (arg.starts_with("--")) {
            return UsageError("unknown option " + std::string(arg));
        }
        paths.emplace_back(arg);
    }
    if (paths.size() != 2) {
        return UsageError("expected an input and an output file");
    }

    const auto elf = BootImageTools::ReadWholeFile(paths[0]);
    if (!elf) {
        std::fprintf(stderr, "duskrend-pack: cannot read %s\n", paths[0].c_str());
        return 1;
    }
    const BootImageTools::PackResult result = BootImageTools::PackGuestElf(*elf, options);
    // The layout is set only on success, so this check must come before it is dereferenced for
    // writing.
    if (!result.ok()) {
        std::fprintf(stderr, "duskrend-pack: %s: %s\n", paths[0].c_str(), result.error.c_str());
        return 1;
    }
    // The list goes to standard output before the image is written, so it appears even when
    // writing then fails.
    if (verbose) {
        for (size_t i = 0; i < result.imports.size(); ++i) {
            const BootImageTools::PackedImport& import = result.imports[i];
            std::printf("import %zu: %s %s %s (%s)\n", i, import.import_name.c_str(),
                        import.function ? "function" : "data", import.symbol.c_str(), import.reason.c_str());
        }
    }
    if (!BootImageTools::WriteBootImageFile(paths[1], *result.layout)) {
        std::fprintf(stderr, "duskrend-pack: cannot write %s\n", paths[1].c_str());
        // Removes whatever the failed write left, so that a later build step does not pick up a
        // partial image. A file that was already at that path goes too.
        std::remove(paths[1].c_str());
        return 1;
    }
    return 0;
}
