// Guest program for the JSON library: values on the guest's own stack, a null-access callback
// of its own that the library calls back into, and the deepest document parsed on a thread with
// a 64 KiB stack. Ends with 0, or with the number of the first failed check.

typedef unsigned long u64;
typedef struct { unsigned type, reserved; u64 payload, callback, context; } Value;
typedef struct { const char* text; } String;
typedef const Value* (*Callback)(unsigned type, const Value* value, void* context);
struct GuestThread;

extern void _ZN3sce4Json5ValueC1Ev(Value* self);
extern void _ZN3sce4Json5ValueC1El(Value* self, long value);
extern void _ZN3sce4Json5ValueD1Ev(Value* self);
extern void _ZN3sce4Json5Value21setNullAccessCallBackEPFRKS1_NS0_9ValueTypeEPS2_PvES6_(Value* self, Callback callback, void* context);
extern int _ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm(Value* value, const char* text, u64 length);
extern const Value* _ZNK3sce4Json5ValueixEPKc(const Value* self, const char* name);
extern long _ZNK3sce4Json5Value10getIntegerEv(const Value* self);
extern const String* _ZNK3sce4Json5Value9getStringEv(const Value* self);
extern const char* _ZNK3sce4Json6String5c_strEv(const String* self);
extern int _ZN3sce4Json5Value9serializeERNS0_6StringE(Value* self, String* out);
extern void _ZN3sce4Json6StringC1Ev(String* self);
extern void _ZN3sce4Json6StringD1Ev(String* self);
extern u64 _ZNK3sce4Json6String4sizeEv(const String* self);
extern int scePthreadAttrInit(void** attr);
extern int scePthreadAttrSetstacksize(void** attr, u64 size);
extern int scePthreadCreate(struct GuestThread** thread, void** attr, u64 (*entry)(u64), u64 arg, const char* name);
extern int scePthreadJoin(struct GuestThread* thread, u64* value);

#define PARSE_FAILED ((int)0x80920001)

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static Value supplied;
static int callback_calls;
static unsigned callback_type;
static const Value* callback_value;
static void* callback_context;

static const Value* supply_value(unsigned type, const Value* value, void* context) {
    ++callback_calls;
    callback_type = type;
    callback_value = value;
    callback_context = context;
    return &supplied;
}

static int streq(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static char deep[1026];

// 512 nested arrays parse and 513 fail, on this thread's small stack; the tree is written
// back and freed here too.
static u64 deep_parse(u64 unused) {
    Value value;
    _ZN3sce4Json5ValueC1Ev(&value);
    for (int i = 0; i < 512; ++i) {
        deep[i] = '[';
        deep[1023 - i] = ']';
    }
    if (_ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm(&value, deep, 1024) != 0) {
        return 31;
    }
    String text;
    _ZN3sce4Json6StringC1Ev(&text);
    _ZN3sce4Json5Value9serializeERNS0_6StringE(&value, &text);
    if (_ZNK3sce4Json6String4sizeEv(&text) != 1024) {
        return 32;
    }
    _ZN3sce4Json6StringD1Ev(&text);
    for (int i = 0; i < 513; ++i) {
        deep[i] = '[';
        deep[1025 - i] = ']';
    }
    if (_ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm(&value, deep, 1026) != PARSE_FAILED) {
        return 33;
    }
    _ZN3sce4Json5ValueD1Ev(&value);
    return 0;
}

void _start(void* args, void (*exit_handler)(void)) {
    static const char document[] = "{\"name\":\"dusk\",\"level\":3}";
    Value root;
    _ZN3sce4Json5ValueC1Ev(&root);
    _ZN3sce4Json5ValueC1El(&supplied, 77);
    int marker = 0;
    _ZN3sce4Json5Value21setNullAccessCallBackEPFRKS1_NS0_9ValueTypeEPS2_PvES6_(&root, supply_value, &marker);
    if (_ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm(&root, document, sizeof(document) - 1) != 0) {
        exit_group(1);
    }
    if (_ZNK3sce4Json5Value10getIntegerEv(_ZNK3sce4Json5ValueixEPKc(&root, "level")) != 3 ||
        !streq(_ZNK3sce4Json6String5c_strEv(_ZNK3sce4Json5Value9getStringEv(_ZNK3sce4Json5ValueixEPKc(&root, "name"))), "dusk") ||
        callback_calls != 0) {
        exit_group(2);
    }
    // A missing member: the library calls this program's callback and hands on its value.
    const Value* missing = _ZNK3sce4Json5ValueixEPKc(&root, "missing");
    if (missing != &supplied || callback_calls != 1 || callback_type != 0 || callback_value != &root ||
        callback_context != &marker) {
        exit_group(3);
    }
    // A parsed member carries the callback too: asked for an integer, a string member
    // calls it with type 2.
    if (_ZNK3sce4Json5Value10getIntegerEv(_ZNK3sce4Json5ValueixEPKc(&root, "name")) != 77 ||
        callback_calls != 2 || callback_type != 2) {
        exit_group(4);
    }
    // An empty document fails and reports where.
    if (_ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm(&root, document, 0) != PARSE_FAILED) {
        exit_group(5);
    }
    _ZN3sce4Json5ValueD1Ev(&root);

    void* attr = 0;
    struct GuestThread* thread = 0;
    u64 result = 99;
    if (scePthreadAttrInit(&attr) != 0 || scePthreadAttrSetstacksize(&attr, 64 * 1024) != 0 ||
        scePthreadCreate(&thread, &attr, deep_parse, 0, "json deep") != 0 ||
        scePthreadJoin(thread, &result) != 0) {
        exit_group(30);
    }
    exit_group((long)result);
}
