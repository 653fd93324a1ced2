// The instructions the game patches replace, and the checks that they are where the selected
// build has them. Every check reads only inside the image.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/isa_rewrite/rel32_branch.h"

struct KnownBuild;

// push rbp; mov rbp, rsp; push r15
inline constexpr uint8_t kScreenMethodStart[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57};
// mov rax, [r14]; mov [r15+8], rax
inline constexpr uint8_t kRenderDeviceBytes[] = {0x49, 0x8B, 0x06, 0x49, 0x89, 0x47, 0x08};
// vmovss [rbp-0x40], xmm0
inline constexpr uint8_t kViewSite1Bytes[] = {0xC5, 0xFA, 0x11, 0x45, 0xC0};
// vmovss xmm0, [rbp-0x8C]
inline constexpr uint8_t kViewSite2Bytes[] = {0xC5, 0xFA, 0x10, 0x85, 0x74, 0xFF, 0xFF, 0xFF};
// vmovd eax, xmm0; mov ecx, eax
inline constexpr uint8_t kAspectSiteBytes[] = {0xC5, 0xF9, 0x7E, 0xC0, 0x89, 0xC1};

// The image the checks read: `size` bytes at `base`.
struct PatchImage {
    const uint8_t* base;
    uint64_t size;
};

// True when `bytes` lie inside the image at `offset` and match it byte for byte.
bool site_holds(PatchImage image, uint64_t offset, std::span<const uint8_t> bytes);
// True when a 5-byte relative call at `offset` reaches the image offset `target`.
bool site_calls(PatchImage image, uint64_t offset, uint64_t target);

bool render_device_site_matches(const KnownBuild& build, PatchImage image);
// View site 1 set and holding its store, view site 2 its load, the aspect site its two moves,
// and both camera calls reaching the projection function.
bool camera_sites_match(const KnownBuild& build, PatchImage image);
