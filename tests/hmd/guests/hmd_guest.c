// Guest program for the HMD libraries reached through imports: initialise, open and close
// the one device, a stub of each set, the onion size and the setup dialog's status. Exits 0
// when every answer is right; 200 and above name the failed call.

extern unsigned int sceHmdInitialize(const void* parameter);
extern unsigned int sceHmdOpen(int user, int type, int index, const void* parameter);
extern unsigned int sceHmdClose(unsigned int handle);
extern unsigned int sceHmdTerminate(void);
extern unsigned int sceHmdInternal3dAudioOpen(void);
extern unsigned int sceHmdDistortionGetCorrectionCommand(void);
extern unsigned int sceHmdReprojectionQueryOnionBuffSize(void);
extern int sceHmdSetupDialogGetStatus(void);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static void* parameter[2];

void _start(void* args, void (*exit_handler)(void)) {
    if (sceHmdInitialize(parameter) != 0 || sceHmdInitialize(parameter) != 0x81110001u) {
        exit_group(201);
    }
    const unsigned int handle = sceHmdOpen(1, 0, 0, 0);
    if (handle != 0x0F000000u || sceHmdClose(handle) != 0) {
        exit_group(202);
    }
    if (sceHmdInternal3dAudioOpen() != 0 || sceHmdDistortionGetCorrectionCommand() != 0) {
        exit_group(203);
    }
    if (sceHmdReprojectionQueryOnionBuffSize() != 0x810 || sceHmdSetupDialogGetStatus() != 3) {
        exit_group(204);
    }
    if (sceHmdTerminate() != 0) {
        exit_group(205);
    }
    exit_group(0);
}
