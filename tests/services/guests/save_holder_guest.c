// Guest program that holds a save for a test driving it from outside: it reads two-byte
// commands (operation, argument) from its standard input and answers each with a 4-byte result
// on descriptor 3, through raw system calls so that the runtime's own output stays apart.
//   m: mount SHARED (create when missing)      u: unmount it
//   w: write data.bin whole, 4096 bytes of the argument, and close it
//   h: overwrite the first half of data.bin with the argument and keep it open (a write cut
//      short when the process is killed)
//   r: read data.bin: (count << 8) | byte when all bytes are equal, else -(count)
//   q: exit with 0
// A closed input exits with 90.

typedef unsigned long u64;
typedef long i64;

struct SaveMount2 {
    int user_id;
    unsigned int pad0;
    const char* dir_name;
    u64 blocks;
    unsigned int mount_mode;
    unsigned char reserved[36];
};
struct SaveMountResult {
    char mount_point[16];
    unsigned char reserved[12];
    unsigned int mount_status;
    unsigned char rest[32];
};

extern int sceSaveDataInitialize3(const void* params);
extern int sceSaveDataMount2(const struct SaveMount2* request, struct SaveMountResult* result);
extern int sceSaveDataUmount(const char* mount_point);
extern i64 sceKernelOpen(const char* path, int flags, unsigned int mode);
extern i64 sceKernelRead(int fd, void* buffer, u64 length);
extern i64 sceKernelWrite(int fd, const void* buffer, u64 length);
extern i64 sceKernelClose(int fd);

#define SIZE 4096
#define OPEN_READ 0x0
#define OPEN_WRITE 0x1
#define OPEN_CREATE 0x200
#define OPEN_TRUNCATE 0x400

static i64 raw_syscall3(long number, long a, long b, long c) {
    i64 result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        raw_syscall3(231, code, 0, 0);
    }
}

static int read_command(unsigned char* command) {
    int got = 0;
    while (got < 2) {
        const i64 n = raw_syscall3(0, 0, (long)(command + got), 2 - got);
        if (n == -4) {
            continue;  // interrupted by one of the runtime's signals
        }
        if (n <= 0) {
            return 0;
        }
        got += (int)n;
    }
    return 1;
}

static void answer(int value) {
    const unsigned char* bytes = (const unsigned char*)&value;
    int sent = 0;
    while (sent < 4) {
        const i64 n = raw_syscall3(1, 3, (long)(bytes + sent), 4 - sent);
        if (n == -4) {
            continue;
        }
        if (n <= 0) {
            exit_group(91);
        }
        sent += (int)n;
    }
}

static unsigned char data[SIZE];
static struct SaveMountResult mounted;

static int write_data(unsigned char value, int flags, u64 length, int keep_open) {
    // Through a volatile pointer: the compiler must not turn the loop into a memset call.
    volatile unsigned char* bytes = data;
    for (u64 i = 0; i < length; ++i) {
        bytes[i] = value;
    }
    const i64 fd = sceKernelOpen("/savedata0/data.bin", flags, 0644);
    if (fd < 0) {
        return (int)fd;
    }
    const i64 written = sceKernelWrite((int)fd, data, length);
    if (!keep_open) {
        sceKernelClose((int)fd);
    }
    return written == (i64)length ? 0 : -1;
}

static int read_data(void) {
    const i64 fd = sceKernelOpen("/savedata0/data.bin", OPEN_READ, 0);
    if (fd < 0) {
        return (int)fd;
    }
    int count = 0;
    for (;;) {
        const i64 n = sceKernelRead((int)fd, data + count, SIZE - count);
        if (n <= 0 || count + n >= SIZE) {
            count += n > 0 ? (int)n : 0;
            break;
        }
        count += (int)n;
    }
    sceKernelClose((int)fd);
    for (int i = 1; i < count; ++i) {
        if (data[i] != data[0]) {
            return -count;
        }
    }
    return (count << 8) | (count > 0 ? data[0] : 0);
}

void _start(void* args, void (*exit_handler)(void)) {
    if (sceSaveDataInitialize3(0) != 0) {
        exit_group(201);
    }
    unsigned char command[2];
    while (read_command(command)) {
        switch (command[0]) {
        case 'm': {
            struct SaveMount2 request = {1, 0, "SHARED", 0, 0x20 | 0x2, {0}};
            answer(sceSaveDataMount2(&request, &mounted));
            break;
        }
        case 'u':
            answer(sceSaveDataUmount("/savedata0"));
            break;
        case 'w':
            answer(write_data(command[1], OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE, SIZE, 0));
            break;
        case 'h':
            answer(write_data(command[1], OPEN_WRITE, SIZE / 2, 1));
            break;
        case 'r':
            answer(read_data());
            break;
        case 'q':
            exit_group(0);
        default:
            answer(-1000);
            break;
        }
    }
    exit_group(90);
}
