// The throw trace: every throw of the game printed with its type and caller chain. Only data
// slots are rewritten (the import slots bound to libc.prx's __cxa_throw), never code.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host_info.h"
#include "platform/virtual_memory.h"
#include "runtime/modules/module_services.h"
#include "runtime/modules/module_state.h"

extern "C" {
// The hook (throw_hook.S) and what it calls.
void duskrend_throw_hook();
void throw_trace_report(uint64_t object, uint64_t type_info, uint64_t destructor);
uint64_t g_real_cxa_throw = 0;
}

namespace {

constexpr char kCxaThrowNid[] = "vkuuLfhnSZI";
constexpr size_t kTypeNameLimit = 199;
constexpr size_t kCallersSize = 2048;
constexpr uint32_t kCallersLimit = 24;
// std::type_info: a vtable pointer, then the name pointer.
constexpr uint64_t kTypeNameField = 8;

bool throw_trace_wanted() {
    const char* value = std::getenv("DUSKREND_THROW_TRACE");
    return value != nullptr && value[0] == '1';
}

uint64_t find_cxa_throw(const ModuleState& state) {
    const uint64_t index = module_index_by_name(state, "libc.prx");
    return index == state.count ? 0 : module_export_address(state, state.modules[index], kCxaThrowNid);
}

const Platform::OccupiedPiece* piece_at(const std::vector<Platform::OccupiedPiece>& pieces,
                                        uint64_t address) {
    for (const Platform::OccupiedPiece& piece : pieces) {
        if (address >= piece.start && address < piece.end) {
            return &piece;
        }
    }
    return nullptr;
}

bool readable(Platform::HostProtection protection) {
    return protection != Platform::HostProtection::NoAccess &&
           protection != Platform::HostProtection::Execute;
}

// Rewrites the slots of one module's range; returns how many.
uint32_t hook_slots(const ModuleState& state, const LinkedModule& module,
                    const std::vector<Platform::OccupiedPiece>& pieces, uint64_t page) {
    const uint64_t base = reinterpret_cast<uint64_t>(state.image_base);
    const uint64_t start = base + ((module.image_offset + 7) & ~uint64_t{7});
    const uint64_t end = base + module.image_offset + module.size;
    const uint64_t text_start = base + module.unwind.text_offset;
    const uint64_t text_end = text_start + module.unwind.text_size;
    const uint64_t hook = reinterpret_cast<uint64_t>(&duskrend_throw_hook);
    uint32_t count = 0;
    for (uint64_t slot = start; slot + 8 <= end;) {
        const uint64_t page_start = slot & ~(page - 1);
        const Platform::OccupiedPiece* piece = piece_at(pieces, page_start);
        if (piece == nullptr || !readable(piece->protection)) {
            slot = page_start + page;
            continue;
        }
        for (; slot + 8 <= end && slot < page_start + page; slot += 8) {
            uint64_t word = 0;
            std::memcpy(&word, reinterpret_cast<const void*>(slot), sizeof(word));
            if (word != state.cxa_throw || (slot >= text_start && slot < text_end)) {
                continue;
            }
            Platform::ProtectRange(page_start, page, Platform::HostProtection::ReadWrite);
            std::memcpy(reinterpret_cast<void*>(slot), &hook, sizeof(hook));
            Platform::ProtectRange(page_start, page, piece->protection);
            ++count;
        }
    }
    return count;
}

// The thrown type's name when its record and the name can be read, else "(unknown type)".
void read_type_name(uint64_t type_info, char* name, size_t size) {
    std::snprintf(name, size, "(unknown type)");
    uint64_t name_address = 0;
    if (type_info == 0 ||
        !Platform::ReadMemorySafely(&name_address, type_info + kTypeNameField, sizeof(name_address))) {
        return;
    }
    char text[kTypeNameLimit + 1] = {};
    size_t length = 0;
    while (length < kTypeNameLimit) {
        char c = 0;
        if (!Platform::ReadMemorySafely(&c, name_address + length, 1)) {
            return;
        }
        if (c == '\0') {
            break;
        }
        text[length++] = c;
    }
    std::snprintf(name, size, "%s", text);
}

} // namespace

void throw_trace_report(uint64_t object, uint64_t type_info, uint64_t destructor) {
    // Cleared: these buffers lie on the stack that the caller chain is read from, over words the
    // game's deeper calls left behind.
    char type_name[kTypeNameLimit + 1] = {};
    read_type_name(type_info, type_name, sizeof(type_name));
    char callers[kCallersSize] = {};
    format_guest_callers(callers, sizeof(callers), kCallersLimit);
    std::printf("Throw trace: %s at %p\n    from %s\n", type_name, reinterpret_cast<void*>(object),
                callers);
    std::fflush(stdout);
}

void install_throw_trace() {
    if (!throw_trace_wanted()) {
        return;
    }
    ModuleState& state = module_state();
    state.cxa_throw = find_cxa_throw(state);
    if (state.cxa_throw == 0) {
        std::printf("Runtime: throw trace: libc.prx exports no __cxa_throw\n");
        return;
    }
    g_real_cxa_throw = state.cxa_throw;
    const uint64_t base = reinterpret_cast<uint64_t>(state.image_base);
    uint64_t image_end = state.eboot.size;
    for (uint64_t i = 0; i < state.count; ++i) {
        const uint64_t module_end = state.modules[i].image_offset + state.modules[i].size;
        image_end = module_end > image_end ? module_end : image_end;
    }
    std::vector<Platform::OccupiedPiece> pieces;
    Platform::QueryOccupiedPieces(base, base + image_end, pieces);
    const uint64_t page = Platform::HostPageSize();
    uint32_t slots = 0;
    for (uint64_t i = 0; i < state.count; ++i) {
        slots += hook_slots(state, state.modules[i], pieces, page);
    }
    slots += hook_slots(state, state.eboot, pieces, page);
    std::printf("Runtime: throw trace on (%u __cxa_throw slots)\n", slots);
}
