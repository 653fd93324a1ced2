// Guest program for the file natives reached through imports: opens a file of /app0 under a
// name whose case differs from the host's, checks its size through fstat, reads it in pieces
// and exits with a checksum of its bytes (below 200); 201 and above name a failed check.

typedef unsigned long u64;
typedef long i64;

struct GuestStat {
    unsigned int dev;
    unsigned int ino;
    unsigned short mode;
    unsigned short nlink;
    unsigned int uid, gid, rdev;
    i64 times[6];
    i64 size;
    i64 blocks;
    unsigned int blksize, flags, gen;
    int spare;
    i64 birth[2];
};

extern i64 sceKernelOpen(const char* path, int flags, unsigned int mode);
extern i64 sceKernelRead(int fd, void* buffer, u64 length);
extern i64 sceKernelFstat(int fd, struct GuestStat* record);
extern i64 sceKernelClose(int fd);
extern i64 sceKernelWrite(int fd, const void* buffer, u64 length);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static unsigned char buffer[1000];

void _start(void* args, void (*exit_handler)(void)) {
    const i64 fd = sceKernelOpen("/app0/Data/Payload.BIN", 0, 0);
    if (fd < 3) {
        exit_group(201);
    }
    struct GuestStat record;
    if (sceKernelFstat((int)fd, &record) != 0 || record.mode != 0x81A4) {
        exit_group(202);
    }
    // Writing to the read-only game folder is refused.
    if (sceKernelWrite((int)fd, "x", 1) >= 0) {
        exit_group(203);
    }
    u64 sum = 0;
    u64 index = 0;
    for (;;) {
        const i64 got = sceKernelRead((int)fd, buffer, sizeof(buffer));
        if (got < 0) {
            exit_group(204);
        }
        if (got == 0) {
            break;
        }
        for (i64 i = 0; i < got; ++i) {
            index += 1;
            sum += buffer[i] * index;
        }
    }
    if ((i64)index != record.size) {
        exit_group(205);
    }
    if (sceKernelClose((int)fd) != 0 || sceKernelClose((int)fd) == 0) {
        exit_group(206);
    }
    exit_group((long)(sum % 199));
}
