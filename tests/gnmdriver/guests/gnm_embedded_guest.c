// Guest program that binds the built-in shaders through its imports and reads the programs their
// runs name, as the GPU side will. Ends with 0, or the number of the first failed check.

#include "orbis_guest.h"

static u32 run[40];

// The program's address from the run's first packet: below 2^40 in the PS4 range, 256-aligned.
static const u32* program_of_run(u32 program_register) {
    if (run[0] != 0xC0027600u || run[1] != program_register || run[3] != 0) {
        return 0;
    }
    const u64 address = (u64)run[2] << 8;
    if (address < 0x1000000000ul || address >= 0x10000000000ul) {
        return 0;
    }
    return (const u32*)address;
}

static int is_block(const u32* at, u32 length_word) {
    const char* bytes = (const char*)at;
    const char signature[8] = {'O', 'r', 'b', 'S', 'h', 'd', 'r', 7};
    for (int i = 0; i < 8; ++i) {
        if (bytes[i] != signature[i]) {
            return 0;
        }
    }
    return at[2] == length_word;
}

__attribute__((noreturn)) void _start(void) {
    if (sceGnmSetEmbeddedVsShader(run, 29, 0) != 0) {
        exit_group(1);
    }
    const u32* vs = program_of_run(0x48);
    if (vs == 0) {
        exit_group(2);
    }
    if (vs[0] != 0xBEEB03FFu || vs[1] != 7 || vs[15] != 0xBF810000u) {
        exit_group(3);
    }
    if (!is_block(vs + 16, 16u << 10 | 0x047) || vs[20] != 0x47F8C29Fu) {
        exit_group(4);
    }
    if (sceGnmSetEmbeddedPsShader(run, 40, 1) != 0) {
        exit_group(5);
    }
    const u32* ps = program_of_run(0x8);
    if (ps == 0 || ps == vs || ps[5] != 0xBF810000u || !is_block(ps + 6, 6u << 10 | 0x041) ||
        ps[10] != 0x98B9CB94u) {
        exit_group(6);
    }
    if (sceGnmSetEmbeddedPsShader(run, 40, 2) != (int)0x8EEE00FFu) {
        exit_group(7);
    }
    exit_group(0);
}
