// The patcher: site checks, then hooks written into the patch page and the sites redirected.
#include "runtime/game/game_patches.h"

#include <cstdio>
#include <cstring>

#include <xbyak/xbyak.h>

#include "runtime/game/game_build.h"
#include "runtime/game/game_patch_state.h"
#include "runtime/game/intro_skip.h"
#include "runtime/game/patch_sites.h"
#include "runtime/isa_rewrite/host_call_frame.h"
#include "runtime/isa_rewrite/isa_rewrite.h"
#include "runtime/isa_rewrite/rel32_branch.h"
#include "runtime/settings/settings_store.h"

namespace {

constexpr uint32_t kDefaultRenderWidth = 1920;
constexpr uint32_t kDefaultRenderHeight = 1080;
constexpr float kWideAspect = 16.0f / 9.0f;
// Hooks that run in the middle of a guest function step over its red zone before pushing.
constexpr int kRedZone = 128;
// The frame-relative slots where the game keeps the render size of the view being drawn.
constexpr int kViewKeyBelowCallerFrame = 0x48;
constexpr int kViewKeyBelowFrame = 0x48;
constexpr int kAspectKeyBelowFrame = 0x28;
constexpr int kCameraScaleOffset = 0x14;
constexpr int kRegisterRbp = 5;
// xmm0, xmm3, xmm1, xmm2: the order the camera routine takes the projection's values in.
constexpr int kCameraRegisters[] = {0, 3, 1, 2};

GamePatchState g_state;

// Hook A's host side: the four projection values out of the saved xmm registers and back.
void camera_hook_host(uint64_t, IsaRegisterBlock* block, uint8_t* xsave_area) {
    float values[4];
    for (int i = 0; i < 4; ++i) {
        std::memcpy(&values[i], xsave_area + kXsaveXmmOffset + 16 * kCameraRegisters[i], sizeof(float));
    }
    uint64_t caller_frame = 0;
    std::memcpy(&caller_frame, reinterpret_cast<const void*>(block->gpr[kRegisterRbp]),
                sizeof(caller_frame));
    adjust_camera_projection(values, caller_frame);
    for (int i = 0; i < 4; ++i) {
        std::memcpy(xsave_area + kXsaveXmmOffset + 16 * kCameraRegisters[i], &values[i], sizeof(float));
    }
    xsave_area[kXsaveStateBitmapOffset] |= kXsaveSseBit;
}

class HookWriter : public Xbyak::CodeGenerator {
public:
    HookWriter(uint8_t* page, size_t size) : Xbyak::CodeGenerator(size, page) {}

    // The constants the hooks read, at the start of the page.
    void constants(uint64_t key, float factor, float inverse_factor) {
        align(16);
        L(key_);
        dq(key);
        L(factor_);
        dd(float_bits(factor));
        L(inverse_factor_);
        dd(float_bits(inverse_factor));
        L(wide_);
        dd(float_bits(kWideAspect));
        align(16);
    }

    // Records rdi, the screen manager, and runs the method's first three instructions.
    const uint8_t* screen_hook(uint64_t method) {
        using namespace Xbyak::util;
        const uint8_t* start = begin_hook();
        push(rax);
        mov(rax, reinterpret_cast<uint64_t>(&g_state.screen_manager));
        mov(ptr[rax], rdi);
        pop(rax);
        copy(kScreenMethodStart);
        jmp(reinterpret_cast<const void*>(method + sizeof(kScreenMethodStart)));
        return start;
    }

    // The game's value still reaches rax; the device gets the render size instead.
    const uint8_t* render_device_hook(uint64_t site) {
        using namespace Xbyak::util;
        const uint8_t* start = begin_hook();
        mov(rax, ptr[rip + key_]);
        mov(ptr[r15 + 8], rax);
        mov(rax, ptr[r14]);
        jmp(reinterpret_cast<const void*>(site + sizeof(kRenderDeviceBytes)));
        return start;
    }

    // Entered by the redirected call B (and after hook A): widens the main view's camera.
    const uint8_t* camera_hook_b(uint64_t projection) {
        using namespace Xbyak::util;
        const uint8_t* start = begin_hook();
        Xbyak::Label skip;
        push(rcx);
        mov(rcx, ptr[rbp]);
        mov(rcx, ptr[rcx - kViewKeyBelowCallerFrame]);
        cmp(rcx, ptr[rip + key_]);
        pop(rcx);
        jne(skip, T_NEAR);
        vmovss(xmm15, ptr[rdx + kCameraScaleOffset]);
        vmulss(xmm15, xmm15, ptr[rip + factor_]);
        vmovss(ptr[rdx + kCameraScaleOffset], xmm15);
        L(skip);
        jmp(reinterpret_cast<const void*>(projection));
        return start;
    }

    // Entered by the redirected call A: the camera routine in host code, every register kept
    // but the four projection values, then hook B.
    const uint8_t* camera_hook_a(const uint8_t* hook_b) {
        const uint8_t* start = begin_hook();
        emit_host_call_frame(*this, {0, reinterpret_cast<uint64_t>(&camera_hook_host), nullptr,
                                     host_xsave_area_size()});
        jmp(hook_b);
        return start;
    }

    // 16:9 for the main view's stored aspect, then the replaced store.
    const uint8_t* view_hook_1(uint64_t site) {
        return wide_for_main_view(site, kViewKeyBelowFrame, true, kViewSite1Bytes);
    }

    // The replaced load, scaled by 1/x.
    const uint8_t* view_hook_2(uint64_t site) {
        using namespace Xbyak::util;
        const uint8_t* start = begin_hook();
        copy(kViewSite2Bytes);
        vmulss(xmm0, xmm0, ptr[rip + inverse_factor_]);
        jmp(reinterpret_cast<const void*>(site + sizeof(kViewSite2Bytes)));
        return start;
    }

    // 16:9 for the main view's aspect value, then the two replaced moves.
    const uint8_t* aspect_hook(uint64_t site) {
        return wide_for_main_view(site, kAspectKeyBelowFrame, false, kAspectSiteBytes);
    }

private:
    // xmm0 = 16:9 when the frame's view key is the main view's (and, if asked, the flag at r12
    // is set); rax and the flags kept, the red zone stepped over. Then the replaced bytes and
    // back to the site.
    const uint8_t* wide_for_main_view(uint64_t site, int key_below_frame, bool needs_r12_flag,
                                      std::span<const uint8_t> replaced) {
        using namespace Xbyak::util;
        const uint8_t* start = begin_hook();
        Xbyak::Label keep;
        lea(rsp, ptr[rsp - kRedZone]);
        pushfq();
        push(rax);
        if (needs_r12_flag) {
            cmp(dword[r12], 0);
            je(keep, T_NEAR);
        }
        mov(rax, ptr[rip + key_]);
        cmp(ptr[rbp - key_below_frame], rax);
        jne(keep, T_NEAR);
        vmovss(xmm0, ptr[rip + wide_]);
        L(keep);
        pop(rax);
        popfq();
        lea(rsp, ptr[rsp + kRedZone]);
        copy(replaced);
        jmp(reinterpret_cast<const void*>(site + replaced.size()));
        return start;
    }

    static uint32_t float_bits(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }

    const uint8_t* begin_hook() {
        align(16);
        return getCurr();
    }

    void copy(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) {
            db(b);
        }
    }

    Xbyak::Label key_;
    Xbyak::Label factor_;
    Xbyak::Label inverse_factor_;
    Xbyak::Label wide_;
};

// Every hook lies in the patch page right behind the image: one distance check covers them.
bool page_in_reach(const uint8_t* image_base, uint64_t image_size, const uint8_t* patch_page,
                   uint64_t patch_page_size) {
    return fits_rel32(patch_page + patch_page_size - image_base) &&
           fits_rel32(image_base + image_size - patch_page);
}

void patch_cameras(HookWriter& writer, uint8_t* base, const KnownBuild& build, float factor) {
    const uint8_t* hook_b = writer.camera_hook_b(reinterpret_cast<uint64_t>(base + build.projection_function));
    const uint8_t* hook_a = writer.camera_hook_a(hook_b);
    const uint8_t* view_1 = writer.view_hook_1(reinterpret_cast<uint64_t>(base + build.view_site_1));
    const uint8_t* view_2 = writer.view_hook_2(reinterpret_cast<uint64_t>(base + build.view_site_2));
    const uint8_t* aspect = writer.aspect_hook(reinterpret_cast<uint64_t>(base + build.aspect_site));
    write_rel32_branch(base + build.camera_call_b, hook_b, kCallRel32, 5);
    write_rel32_branch(base + build.camera_call_a, hook_a, kCallRel32, 5);
    write_rel32_branch(base + build.view_site_1, view_1, kJmpRel32, sizeof(kViewSite1Bytes));
    write_rel32_branch(base + build.view_site_2, view_2, kJmpRel32, sizeof(kViewSite2Bytes));
    std::printf("Render: the cameras keep 16:9's width and show %.0f%% more height\n",
                100.0 / factor - 100.0);
    write_rel32_branch(base + build.aspect_site, aspect, kJmpRel32, sizeof(kAspectSiteBytes));
}

} // namespace

GamePatchState& game_patch_state() {
    return g_state;
}

uint64_t game_screen_manager() {
    return g_state.screen_manager.load(std::memory_order_acquire);
}

int check_aspect_patch_sites(const uint8_t* image_base, uint64_t image_size, int32_t aspect_width) {
    const KnownBuild* build = selected_game_build();
    const PatchImage image{image_base, image_size};
    if (build == nullptr || !render_device_site_matches(*build, image)) {
        std::printf("Render: the render device is not where this eboot has it; other aspect ratios "
                    "show 16:9 with bars\n");
        return 0;
    }
    if (aspect_width >= kAspectWidth16x9 || camera_sites_match(*build, image)) {
        return 1;
    }
    std::printf("Render: the cameras are not where this eboot has them; 4:3 and 16:10 show 16:9 "
                "with bars\n");
    return 0;
}

void apply_game_patches(uint8_t* image_base, uint64_t image_size, uint8_t* patch_page,
                        uint64_t patch_page_size) {
    const KnownBuild* build = selected_game_build();
    if (build == nullptr) {
        std::printf("Screens: an eboot.bin the runner does not know; skip_intro is off\n");
        return;
    }
    const PatchImage image{image_base, image_size};
    if (!site_holds(image, build->screen_manager_a, kScreenMethodStart) ||
        !site_holds(image, build->screen_manager_b, kScreenMethodStart)) {
        std::printf("Screens: the screen manager is not where eboot %s has it; skip_intro is off\n",
                    build->version_label);
        drop_selected_game_build();
        return;
    }

    if (!page_in_reach(image_base, image_size, patch_page, patch_page_size)) {
        std::printf("Screens: the patch page is out of the image's reach; skip_intro is off\n");
        drop_selected_game_build();
        return;
    }

    const uint32_t width = static_cast<uint32_t>(GetRenderWidth());
    const uint32_t height = static_cast<uint32_t>(GetRenderHeight());
    const float factor = static_cast<float>(width) * 9.0f / (static_cast<float>(height) * 16.0f);
    g_state.render_size_key = uint64_t{width} | uint64_t{height} << 32;
    g_state.inverse_aspect_factor = 1.0f / factor;

    HookWriter writer(patch_page, patch_page_size);
    try {
        writer.constants(g_state.render_size_key, factor, 1.0f / factor);
        for (const uint64_t method : {build->screen_manager_a, build->screen_manager_b}) {
            uint8_t* site = image_base + method;
            write_rel32_branch(site, writer.screen_hook(reinterpret_cast<uint64_t>(site)), kJmpRel32,
                          sizeof(kScreenMethodStart));
        }
        set_intro_skip_available(true);

        if (width != kDefaultRenderWidth || height != kDefaultRenderHeight) {
            if (!render_device_site_matches(*build, image)) {
                std::printf("Render: the render device is not where eboot %s has it; the game "
                            "renders at 1920x1080\n",
                            build->version_label);
            } else {
                uint8_t* site = image_base + build->render_device_site;
                write_rel32_branch(site, writer.render_device_hook(reinterpret_cast<uint64_t>(site)),
                              kJmpRel32, sizeof(kRenderDeviceBytes));
                std::printf("Render: the game renders at %ux%u\n", width, height);
            }
        }
        if (camera_sites_match(*build, image) && factor < 1.0f) {
            patch_cameras(writer, image_base, *build, factor);
        }
    } catch (const Xbyak::Error& error) {
        // The page holds every hook with room to spare; a smaller one ends the patching here.
        std::printf("Render: the game patches do not fit their page (%s); the rest is unpatched\n",
                    error.what());
    }
}

void reset_game_patches_for_test() {
    g_state.image_base = nullptr;
    g_state.screen_manager.store(0);
    g_state.last_screen.clear();
    g_state.clock_status = 0;
    g_state.render_size_key = 0;
    g_state.inverse_aspect_factor = 1.0f;
    reset_intro_skip_for_test();
}
