// Guest program for the audio libraries reached through imports: plays ten silent buffers on a
// stereo port, opens the camera and Audio3d, then asks Ajm for a decoder, which ends the run.
// 200 and above name a failed call.

extern int sceAudioOutInit(void);
extern int sceAudioOutOpen(int user, int type, int index, unsigned frames, unsigned rate, unsigned parameter);
extern int sceAudioOutOutput(int handle, const void* samples);
extern int sceAudioOutClose(int handle);
extern int sceCameraOpen(int user, int type, int index, const void* parameter);
extern int sceAudio3dInitialize(long reserved);
extern int sceAjmInitialize(unsigned long reserved, unsigned* context);
extern int sceAjmInstanceCreate(unsigned context, unsigned codec, unsigned long flags, unsigned* instance);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static short samples[512];

void _start(void* args, void (*exit_handler)(void)) {
    if (sceAudioOutInit() != 0) {
        exit_group(201);
    }
    const int handle = sceAudioOutOpen(255, 0, 0, 256, 48000, 1);
    if (handle != 0x20000000) {
        exit_group(202);
    }
    for (int i = 0; i < 10; ++i) {
        if (sceAudioOutOutput(handle, samples) != 512) {
            exit_group(203);
        }
    }
    if (sceAudioOutClose(handle) != 0) {
        exit_group(204);
    }
    if (sceCameraOpen(255, 0, 0, 0) != 1 || sceAudio3dInitialize(0) != 0) {
        exit_group(205);
    }
    unsigned context = 0;
    if (sceAjmInitialize(0, &context) != 0 || context != 1) {
        exit_group(206);
    }
    unsigned instance = 0;
    sceAjmInstanceCreate(context, 2, 0x10, &instance);
    exit_group(207);
}
