// Guest program for the VideoOut path of a whole run: opens the port, registers two linear
// display buffers filled with green and magenta, adds a flip and a vblank event to one queue,
// then flips the two buffers in turn and green alone for a few seconds, each flip once the
// previous one's event came back with its argument. Ends with the flip count it reads back from
// the flip status, or the number (below 32) of the first failed check.

typedef unsigned long u64;
typedef long i64;
typedef unsigned int u32;

struct Event {
    u64 ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    i64 data;
    u64 udata;
};

struct BufferAttribute {
    u32 pixel_format;
    u32 tiling_mode;
    u32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    i64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    int gc_queue_num;
    int flip_pending_num;
    int current_buffer;
    u32 reserved1;
};

extern int sceKernelAllocateDirectMemory(i64 start, i64 end, u64 length, u64 alignment, int type,
                                         i64* out);
extern int sceKernelMapDirectMemory(void** address, u64 length, int protection, int flags,
                                    i64 offset, u64 alignment);
extern int sceKernelCreateEqueue(i64* queue, const char* name);
extern int sceKernelWaitEqueue(i64 queue, struct Event* events, int capacity, int* count,
                               unsigned int* timeout);

extern int sceVideoOutOpen(int user, int bus_type, int index, const void* parameter);
extern void sceVideoOutSetBufferAttribute(struct BufferAttribute* attribute, u32 pixel_format,
                                          u32 tiling_mode, u32 aspect_ratio, u32 width,
                                          u32 height, u32 pitch);
extern int sceVideoOutRegisterBuffers(int handle, int start, const void* const* addresses,
                                      int count, const struct BufferAttribute* attribute);
extern int sceVideoOutAddFlipEvent(i64 queue, int handle, void* udata);
extern int sceVideoOutAddVblankEvent(i64 queue, int handle, void* udata);
extern int sceVideoOutSubmitFlip(int handle, int index, int flip_mode, i64 flip_arg);
extern int sceVideoOutGetFlipStatus(int handle, struct FlipStatus* status);
// The game's names of the exports registered as VideoOutEventId and VideoOutEventData.
extern int sceVideoOutGetEventId(const struct Event* event);
extern int sceVideoOutGetEventData(const struct Event* event, i64* data);

#define WIDTH 64
#define HEIGHT 36
#define BUFFER_BYTES (WIDTH * HEIGHT * 4ul)
#define LENGTH 0x10000ul
#define PROT_CPU_AND_GPU_RW 0x33
#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u
#define TILING_LINEAR 1
#define GREEN 0xFF00FF00u
#define MAGENTA 0xFFFF00FFu
#define VIDEOOUT_FILTER (-13)
#define ALTERNATING_FLIPS 8
#define GREEN_FLIPS 112

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static void check(int ok, long number) {
    if (!ok) {
        exit_group(number);
    }
}

static u64 g_vblank_events;

// Waits until the flip event of flip_arg comes back; vblank events on the way are counted.
static void wait_for_flip(i64 queue, i64 flip_arg) {
    for (int rounds = 0; rounds < 1000; ++rounds) {
        struct Event events[4];
        int count = 0;
        unsigned int timeout = 5000000;
        check(sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0, 10);
        check(count > 0, 11);
        for (int i = 0; i < count; ++i) {
            check(events[i].filter == VIDEOOUT_FILTER, 12);
            const int id = sceVideoOutGetEventId(&events[i]);
            if (id == 1) {
                ++g_vblank_events;
                continue;
            }
            check(id == 0, 13);
            i64 data = -1;
            check(sceVideoOutGetEventData(&events[i], &data) == 0, 14);
            if (data == flip_arg) {
                return;
            }
        }
    }
    exit_group(15);
}

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    check(handle == 1, 1);

    i64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, LENGTH, 0x10000, 0, &offset) == 0, 2);
    void* memory = 0;
    check(sceKernelMapDirectMemory(&memory, LENGTH, PROT_CPU_AND_GPU_RW, 0, offset, 0x10000) == 0,
          3);
    u32* const green = (u32*)memory;
    u32* const magenta = (u32*)((char*)memory + 0x8000);
    for (u64 i = 0; i < WIDTH * HEIGHT; ++i) {
        green[i] = GREEN;
        magenta[i] = MAGENTA;
    }
    const void* const buffers[2] = {green, magenta};
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, TILING_LINEAR, 0, WIDTH,
                                  HEIGHT, WIDTH);
    check(sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute) == 0, 4);

    i64 queue = 0;
    check(sceKernelCreateEqueue(&queue, "flips") == 0, 5);
    check(sceVideoOutAddFlipEvent(queue, handle, 0) == 0, 6);
    check(sceVideoOutAddVblankEvent(queue, handle, 0) == 0, 7);

    i64 flip_arg = 0;
    for (int i = 0; i < ALTERNATING_FLIPS + GREEN_FLIPS; ++i) {
        // Magenta first, then each in turn, the last of the turns green; then green alone.
        const int index = i < ALTERNATING_FLIPS ? (i + 1) % 2 : 0;
        ++flip_arg;
        check(sceVideoOutSubmitFlip(handle, index, 1, flip_arg) == 0, 8);
        wait_for_flip(queue, flip_arg);
    }
    check(g_vblank_events > 0, 9);

    struct FlipStatus status;
    check(sceVideoOutGetFlipStatus(handle, &status) == 0, 16);
    check(status.flip_arg == flip_arg, 17);
    check(status.current_buffer == 0, 18);
    exit_group((long)status.count);
}
