// Guest program for the audio libraries reached through imports: plays ten silent buffers on a
// stereo port and a known signal on an eight-channel port, opens the camera and Audio3d, then
// asks Ajm for a decoder, which ends the run.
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
static short surround[256 * 8];

// An eight-channel port (L, R, C, LFE, SL, SR, BL, BR) plays SURROUND_BUFFERS buffers of a
// sawtooth per channel, sample (c, f) = ((131 f + 977 c) mod 4096 - 2048) * 4 for the frame f
// counted from the port's first buffer, then silence long enough for the device to play it.
#define SURROUND_BUFFERS 8
#define SURROUND_SILENCE 48

static void play_surround(void) {
    const int handle = sceAudioOutOpen(255, 0, 0, 256, 48000, 2);
    if (handle != 0x20000000) {
        exit_group(208);
    }
    volatile short* out = surround;
    for (int b = 0; b < SURROUND_BUFFERS + SURROUND_SILENCE; ++b) {
        for (int f = 0; f < 256; ++f) {
            for (int c = 0; c < 8; ++c) {
                const int frame = b * 256 + f;
                out[f * 8 + c] = b < SURROUND_BUFFERS ? (short)(((frame * 131 + c * 977) % 4096 - 2048) * 4) : 0;
            }
        }
        if (sceAudioOutOutput(handle, surround) != 8 * 256) {
            exit_group(209);
        }
    }
    if (sceAudioOutClose(handle) != 0) {
        exit_group(210);
    }
}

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
    play_surround();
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
