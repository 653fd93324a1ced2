// What the guest C programs (the sample and the guest tests) share: fixed-width names, the event
// record, the kernel, VideoOut and GnmDriver imports they call, the PM4 packet and register
// numbers their command buffers use, and the end-the-process helpers. Guests are built
// freestanding, so nothing here comes from a libc.
#ifndef DUSKREND_ORBIS_GUEST_H
#define DUSKREND_ORBIS_GUEST_H

typedef unsigned long u64;
typedef long i64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

// A kernel event queue's event, as sceKernelWaitEqueue hands it out.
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

// ---- libkernel.
extern int sceKernelAllocateDirectMemory(i64 start, i64 end, u64 length, u64 alignment, int type,
                                         i64* out);
extern int sceKernelMapDirectMemory(void** address, u64 length, int protection, int flags,
                                    i64 offset, u64 alignment);
extern int sceKernelCreateEqueue(i64* queue, const char* name);
extern int sceKernelWaitEqueue(i64 queue, struct Event* events, int capacity, int* count,
                               unsigned int* timeout);
extern int sceKernelUsleep(unsigned int microseconds);
extern i64 sceKernelOpen(const char* path, int flags, unsigned int mode);
extern i64 sceKernelWrite(int fd, const void* buffer, u64 length);
extern int sceKernelClose(int fd);

// ---- libSceVideoOut.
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

// ---- libSceGnmDriver.
extern int sceGnmAddEqEvent(i64 queue, u64 id, void* udata);
extern u64 sceGnmGetEqEventType(const struct Event* event);
extern u32 sceGnmDrawInitDefaultHardwareState350(u32* cmd, u32 size);
extern int sceGnmSetEmbeddedVsShader(u32* cmd, u32 size, u32 shader_id);
extern int sceGnmSetEmbeddedPsShader(u32* cmd, u32 size, u32 shader_id);
extern int sceGnmDrawIndexAuto(u32* cmd, u32 size, u32 index_count, u32 flags);
extern int sceGnmDrawIndex(u32* cmd, u32 size, u32 index_count, u64 index_address, u32 flags,
                           u32 type);
extern int sceGnmDispatchDirect(u32* cmd, u32 size, u32 x, u32 y, u32 z, u32 flags);
extern int sceGnmSubmitCommandBuffers(u32 count, const u64* dcb_addrs, const u32* dcb_sizes,
                                      const u64* ccb_addrs, const u32* ccb_sizes);
extern int sceGnmSubmitAndFlipCommandBuffers(u32 count, const u64* dcb_addrs,
                                             const u32* dcb_sizes, const u64* ccb_addrs,
                                             const u32* ccb_sizes, u32 video_out_handle,
                                             u32 display_buffer_index, u32 flip_mode,
                                             i64 flip_arg);
extern int sceGnmSubmitDone(void);
extern int sceGnmAreSubmitsAllowed(void);
extern int sceGnmMapComputeQueue(u32 pipe, u32 queue, u64 ring, u32 ring_dwords, u64 read_ptr);
extern int sceGnmUnmapComputeQueue(u32 vqid);
extern void sceGnmDingDong(u32 vqid, u32 next_offset_dwords);

// Direct memory both the CPU and the GPU read and write.
#define PROT_CPU_AND_GPU_RW 0x33
// Event filters: GnmDriver's GPU events and VideoOut's.
#define GPU_FILTER (-14)
#define VIDEOOUT_FILTER (-13)
#define EOP_EVENT 64
#define TILING_LINEAR 1

// Packet headers: type 3, count = dwords - 2, opcode.
#define PACKET(opcode, dwords) (0xC0000000u | ((u32)(dwords)-2u) << 16 | (u32)(opcode) << 8)
#define IT_INDEX_TYPE 0x2A
#define IT_EVENT_WRITE_EOP 0x47
#define IT_SET_CONTEXT_REG 0x69
#define IT_SET_SH_REG 0x76
#define IT_SET_UCONFIG_REG 0x79

// Register numbers (published GCN names).
#define DB_RENDER_CONTROL 0xA000
#define PA_SC_SCREEN_SCISSOR_TL 0xA00C
#define DB_Z_INFO 0xA010
#define DB_STENCIL_INFO 0xA011
#define PA_SC_WINDOW_OFFSET 0xA080
#define PA_SC_WINDOW_SCISSOR_TL 0xA081
#define CB_TARGET_MASK 0xA08E
#define PA_SC_GENERIC_SCISSOR_TL 0xA090
#define PA_SC_VPORT_SCISSOR_0_TL 0xA094
#define PA_SC_VPORT_ZMIN_0 0xA0B4
#define PA_CL_VPORT_XSCALE 0xA10F
#define CB_BLEND0_CONTROL 0xA1E0
#define DB_DEPTH_CONTROL 0xA200
#define CB_COLOR_CONTROL 0xA202
#define PA_CL_CLIP_CNTL 0xA204
#define PA_SU_SC_MODE_CNTL 0xA205
#define PA_CL_VTE_CNTL 0xA206
#define PA_SC_MODE_CNTL_0 0xA292
#define CB_COLOR0_BASE 0xA318
#define SPI_SHADER_USER_DATA_PS_0 0x2C0C
#define SPI_SHADER_USER_DATA_VS_0 0x2C4C
#define COMPUTE_USER_DATA_0 0x2E40
#define VGT_PRIMITIVE_TYPE 0xC242

// Ends the whole process with `code` (the exit_group system call).
__attribute__((noreturn)) static inline void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

// Ends the process with `number` unless `ok`: a guest's failed check is its exit code.
static inline void check(int ok, long number) {
    if (!ok) {
        exit_group(number);
    }
}

#endif
