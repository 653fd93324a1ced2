/*
 * Assembles the stub in a local array whose unset bytes are zero, which gives the 12-byte tail,
 * then copies it whole.
 */
#include "runtime/binder/trap_stub.h"

#include <cstring>

void write_trap_stub(uint8_t* slot, uint32_t import_index, uint64_t trap_address) {
    uint8_t code[kTrapStubSize] = {0x48, 0x89, 0xFE, 0xBF};
    std::memcpy(code + 4, &import_index, sizeof(import_index));
    code[8] = 0x48;
    code[9] = 0xB8;
    std::memcpy(code + 10, &trap_address, sizeof(trap_address));
    code[18] = 0xFF;
    code[19] = 0xE0;
    std::memcpy(slot, code, sizeof(code));
}
