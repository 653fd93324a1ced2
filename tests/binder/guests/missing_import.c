// Calls an import that only the GPU side would register (absent under --cpu-only), holds its
// address in a table as well (a second relocation of the same import), then an import that no
// library knows. The first call must stop the process.

extern int sceGnmSubmitCommandBuffers(unsigned long count);
extern int sceDuskrendNoSuchExport(void);
extern void exit(int status) __attribute__((noreturn));

int (*volatile submit_address)(unsigned long) = sceGnmSubmitCommandBuffers;

__attribute__((noreturn)) void _start(void) {
    sceGnmSubmitCommandBuffers(0x5eed);
    sceDuskrendNoSuchExport();
    exit(3);
}
