#pragma once

// Turns a freestanding x86-64 guest ELF shared object into a boot image layout: PT_LOAD segments
// at their addresses, dynamic relocations as image relocations, undefined symbols as imports
// named "NID#library".

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/bootimage/boot_image_builder.h"

namespace BootImageTools {

// A system module linked into the image after the main program: another freestanding shared
// object. Its exported (default-visibility) functions and objects become the module's
// exports, its `module_start` its initialiser; the main program's imports of those names are
// bound to them.
struct ModuleInput {
    std::string name;          // the module's name, e.g. "libc.prx"
    std::vector<uint8_t> elf;
    bool deferred = false;     // started by the game by name, not at start-up
};

struct PackOptions {
    int version = 7;               // 1..7
    uint64_t capabilities = 1;     // 0 or 1; ignored (0) for version 1
    std::string default_library = "libkernel";
    std::map<std::string, std::string> symbol_libraries;  // symbol name -> library
    // Undefined symbols carry no type, so an import is a function when the object calls it
    // through the PLT (JUMP_SLOT) or calls or jumps through its GOT slot (code built with
    // -fno-plt), when its symbol says so, or when it is listed here (a function whose address is
    // only taken). Every other import is data.
    std::set<std::string> function_symbols;
    // Linked modules, in table order (version 6 or later). Without any, versions 3 and up get
    // one tiny "libc.prx" whose initialiser only returns 0.
    std::vector<ModuleInput> modules;
    // The SDK version the procparam block names (versions 3 and up); 0 leaves it empty.
    uint32_t sdk_version = 0;
};

// One import as the packer classified it.
struct PackedImport {
    std::string symbol;
    std::string import_name;  // "NID#library"
    bool function = false;    // else data
    std::string reason;       // why it has that kind
};

struct PackResult {
    std::optional<BootImageLayout> layout;  // set on success
    std::vector<PackedImport> imports;      // on success, in import order
    std::string error;                      // set on failure
    bool ok() const { return layout.has_value(); }
};

PackResult PackGuestElf(const std::vector<uint8_t>& elf, const PackOptions& options = {});

// Reads the whole file; nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

}  // namespace BootImageTools
