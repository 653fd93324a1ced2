// Raw system calls for the module guests: they run without any C runtime.
typedef unsigned long u64;

// System call 231 is exit_group on x86-64 Linux. The loop keeps the noreturn promise, as the
// compiler cannot know that the call does not come back.
__attribute__((noreturn)) static inline void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static inline void write_text(const char* text, u64 length) {
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(1), "D"(1), "S"(text), "d"(length) : "rcx", "r11", "memory");
}

// "<label>0x<hex>\n" on standard output.
__attribute__((noinline)) static void write_hex_line(const char* label, u64 label_length, u64 value) {
    // Room for the label, "0x", 16 digits and the line break, so a label may have at most 45
    // characters.
    char line[64];
    u64 n = 0;
    for (u64 i = 0; i < label_length; ++i) {
        line[n++] = label[i];
    }
    line[n++] = '0';
    line[n++] = 'x';
    int started = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const unsigned digit = (unsigned)(value >> shift) & 0xF;
        // Skips leading zeros, but the last digit is always written: 0 gives "0x0".
        if (digit != 0 || started || shift == 0) {
            line[n++] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
            started = 1;
        }
    }
    line[n++] = '\n';
    write_text(line, n);
}

// sizeof needs a string literal here; with a pointer it would give the pointer's size.
#define WRITE_HEX(label, value) write_hex_line(label, sizeof(label) - 1, (u64)(value))
