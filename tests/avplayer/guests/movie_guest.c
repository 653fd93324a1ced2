// Guest program that plays a movie through the AvPlayer imports the way a game does: its own
// allocators over a static arena (freed blocks are poisoned, never reused), no file callbacks
// (the movie is opened by its /app0 path), an event callback, auto start. It takes every
// picture and audio frame, waits for StateStop, closes the player, prints one line of counts
// to standard output and exits with a checksum of them. 200 and above name a failed call.

typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

// These structs are passed to the player by address, so the order and width of their fields are a
// binary contract. Changing one here alone makes the two sides read different bytes.
typedef struct {
    void* object;
    void* (*allocate)(void*, u32, u32);
    void (*deallocate)(void*, void*);
    void* (*allocate_texture)(void*, u32, u32);
    void (*deallocate_texture)(void*, void*);
} Allocators;

typedef struct {
    void* object;
    void* open;
    void* close;
    void* read_offset;
    void* size;
} FileCallbacks;

typedef struct {
    void* object;
    void (*callback)(void*, int, int, void*);
} EventCallback;

typedef struct {
    Allocators memory;
    FileCallbacks file;
    EventCallback event;
    u32 debug_level;
    u32 base_priority;
    int frame_buffers;
    u8 auto_start;
    // Fills the bytes after auto_start, so that the language pointer begins on a multiple of 8.
    u8 reserved[3];
    const char* language;
} InitData;

typedef struct {
    void* data;
    u64 reserved0;
    u64 timestamp;
    u16 channels; // the audio view of the details
    u16 reserved1;
    u32 sample_rate;
    u32 size;
    u32 reserved2;
} FrameInfo;

// The fields add up to 104 bytes with no hidden padding; the reserved arrays keep that size, which
// the player fills in.
typedef struct {
    void* data;
    u64 reserved0;
    u64 timestamp;
    u32 width;
    u32 height;
    float aspect_ratio;
    u8 reserved1[8];
    u32 crop[4];
    u32 pitch;
    u8 depth[2];
    u8 reserved2[38];
} FrameInfoEx;

extern void* sceAvPlayerInit(const InitData* init);
extern int sceAvPlayerAddSource(void* handle, const char* path);
extern int sceAvPlayerSetAvSyncMode(void* handle, u32 mode);
extern int sceAvPlayerIsActive(void* handle);
extern int sceAvPlayerGetVideoDataEx(void* handle, FrameInfoEx* info);
extern int sceAvPlayerGetAudioData(void* handle, FrameInfo* info);
extern int sceAvPlayerClose(void* handle);
// Never registered: held in a table only, so --check-imports lists it as missing.
extern int sceAvPlayerPrintf(const char* format, ...);
// The volatile pointer keeps the compiler from dropping the reference, and with it the import.
int (*volatile printf_address)(const char*, ...) = sceAvPlayerPrintf;

// The syscall instruction overwrites rcx and r11. The memory clobber makes the compiler store
// pending writes first, such as the text line the kernel is about to read.
static long syscall3(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        syscall3(231, code, 0, 0);
    }
}

static void yield(void) {
    syscall3(24, 0, 0, 0);
}

// Page alignment matters because allocate rounds offsets, not addresses: an aligned offset gives
// an aligned address only for alignments up to 4096.
static u8 arena[24 << 20] __attribute__((aligned(4096)));
static u64 arena_used;
static u64 live_blocks;

static void* allocate(void* object, u32 alignment, u32 size) {
    (void)object;
    if (alignment < 16) {
        alignment = 16;
    }
    u64 start, next;
    u64 seen = __atomic_load_n(&arena_used, __ATOMIC_RELAXED);
    // Lock-free claim of a range, as several threads may allocate. A failed exchange loads the
    // current value into seen, so the next round recomputes from it. Rounding needs a power of
    // two: 100 used with alignment 64 starts at 128.
    do {
        start = (seen + alignment - 1) & ~((u64)alignment - 1);
        next = start + size;
        if (next > sizeof(arena)) {
            exit_group(210);
        }
    } while (!__atomic_compare_exchange_n(&arena_used, &seen, next, 0, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    __atomic_add_fetch(&live_blocks, 1, __ATOMIC_RELAXED);
    return arena + start;
}

static u64 block_size(void* pointer);

static void deallocate(void* object, void* pointer) {
    (void)object;
    u64 size = block_size(pointer);
    // The writes are volatile so that the compiler cannot drop them as stores to memory nobody
    // reads again.
    for (u64 i = 0; i < size; ++i) {
        ((volatile u8*)pointer)[i] = 0xDD;
    }
    __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_RELAXED);
}

// Sizes are kept in a small table: the freeing side only has the pointer.
static void* block_pointers[256];
// Slots are not given back on free, so 256 limits the blocks of the whole run, not those alive at
// one time.
static u32 block_sizes[256];
static u32 block_count;

static void* allocate_tracked(void* object, u32 alignment, u32 size) {
    void* pointer = allocate(object, alignment, size);
    u32 slot = __atomic_fetch_add(&block_count, 1, __ATOMIC_ACQ_REL);
    if (slot >= 256) {
        exit_group(211);
    }
    // The size is written before the pointer is published with release order, so a thread that
    // finds the pointer also sees its size.
    block_sizes[slot] = size;
    __atomic_store_n(&block_pointers[slot], pointer, __ATOMIC_RELEASE);
    return pointer;
}

static u64 block_size(void* pointer) {
    u32 count = __atomic_load_n(&block_count, __ATOMIC_ACQUIRE);
    // The count can be ahead of a slot still being filled, which holds null and matches nothing.
    // It can also pass 256, hence the second limit.
    for (u32 i = 0; i < count && i < 256; ++i) {
        if (__atomic_load_n(&block_pointers[i], __ATOMIC_ACQUIRE) == pointer) {
            return block_sizes[i];
        }
    }
    exit_group(212); // a block this program never handed out
}

static int events[65];

static void on_event(void* object, int id, int source, void* data) {
    (void)object;
    (void)source;
    (void)data;
    if (id >= 0 && id < 65) {
        // Atomic because the callback may run on a player thread while _start polls the same
        // counter through heard.
        __atomic_add_fetch(&events[id], 1, __ATOMIC_ACQ_REL);
    }
}

static int heard(int id) {
    return __atomic_load_n(&events[id], __ATOMIC_ACQUIRE);
}

static char line[160];
static u32 line_length;

static void put_text(const char* text) {
    while (*text != 0 && line_length < sizeof(line)) {
        line[line_length++] = *text++;
    }
}

// Digits come out lowest first and are copied in reverse. The do loop prints 0 as one digit, and
// 24 places are enough for the 20 digits of the largest u64.
static void put_number(u64 value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && line_length < sizeof(line)) {
        line[line_length++] = digits[--count];
    }
}

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    // Zeroing leaves the file callbacks null, which makes the player open the path itself.
    InitData init = {0};
    init.memory.allocate = allocate_tracked;
    init.memory.deallocate = deallocate;
    init.memory.allocate_texture = allocate_tracked;
    init.memory.deallocate_texture = deallocate;
    init.event.callback = on_event;
    init.frame_buffers = 4;
    init.auto_start = 1;
    void* player = sceAvPlayerInit(&init);
    if (player == 0) {
        exit_group(201);
    }
    if (sceAvPlayerSetAvSyncMode(player, 1) != 0) {
        exit_group(202);
    }
    if (sceAvPlayerAddSource(player, "/app0/h264_aac.mp4") != 0) {
        exit_group(203);
    }
    // The loop below ends at the first inactive answer, so it is entered only after playback has
    // begun.
    while (heard(3) == 0) { // StatePlay
        yield();
    }
    u64 frames = 0, audio_bytes = 0, checksum = 0;
    FrameInfoEx picture;
    FrameInfo audio;
    while (sceAvPlayerIsActive(player)) {
        int got = 0;
        if (sceAvPlayerGetVideoDataEx(player, &picture)) {
            ++frames;
            // The picture is the game's to read until its next fetch.
            const u8* luma = (const u8*)picture.data;
            // Sums the first row only, width bytes of it, so the pitch is not needed.
            for (u32 x = 0; x < picture.width; ++x) {
                checksum += luma[x];
            }
            got = 1;
        }
        if (sceAvPlayerGetAudioData(player, &audio)) {
            audio_bytes += audio.size;
            got = 1;
        }
        // Gives up the processor only when neither picture nor audio was ready, so queued frames
        // are drained without delay.
        if (!got) {
            yield();
        }
    }
    while (heard(1) == 0) { // StateStop
        yield();
    }
    const int closed = sceAvPlayerClose(player);
    put_text("movie_guest: frames=");
    put_number(frames);
    put_text(" audio_bytes=");
    put_number(audio_bytes);
    put_text(" stops=");
    put_number((u64)heard(1));
    put_text(" close=");
    // Going through u32 prints a negative code as its 32-bit pattern, not as a sign-extended
    // 64-bit number.
    put_number((u64)(u32)closed);
    put_text(" live=");
    // Read after the close, so blocks the player still holds show up as a count above 0.
    put_number(live_blocks);
    put_text(" luma=");
    put_number(checksum);
    put_text("\n");
    syscall3(1, 1, (long)line, line_length);
    // The remainder stays within 0..199, apart from the failure codes: 30 frames, 1000 audio
    // bytes, one stop and a close of 0 make 1031 and exit with 31. The luma sum is only printed.
    exit_group((long)((frames + audio_bytes + (u64)heard(1) + (u64)(u32)closed) % 200));
}
