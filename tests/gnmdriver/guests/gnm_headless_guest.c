// Guest program for the headless GPU start: calls GnmDriver exports through its imports. The
// log-and-return ones answer; the last call rings the doorbell of a compute queue it never
// mapped, which is logged and ignored. Ends with 0, or the number of the first failed check.

#include "orbis_guest.h"

extern u64 sceGnmGetDbgGcHandle(void);
extern int sceGnmEndWorkload(u64 workload);
extern unsigned sceGnmLogicalCuMaskToPhysicalCuMask(u64 unused, unsigned mask);

__attribute__((noreturn)) void _start(void) {
    if (sceGnmGetDbgGcHandle() != 0xFFFFFFFFul) {
        exit_group(1);
    }
    if (sceGnmEndWorkload(1) != 0 || sceGnmEndWorkload(0) != 2) {
        exit_group(2);
    }
    if (sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F) != 0x3F) {
        exit_group(3);
    }
    sceGnmDingDong(1, 0);
    exit_group(0);
}
