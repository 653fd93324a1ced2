/*
 * Computes on the CPU, in doubles, the pixels that the two passes should draw. Expected works on
 * one target pixel: it averages bilinear taps from a SourcePixels, decoding each tap first if
 * asked, and encodes the average at the end. Sharpened instead turns a whole byte Picture into a
 * new one, limiting its strength per pixel by the neighbours. Both read through an At that repeats
 * the edge pixels, so the filters need no border cases of their own.
 */
#pragma once
// CPU versions of the two host passes' arithmetic, written from the filters' descriptions: the
// references that the passes' own tests and the presenter's pictures are checked against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/presenter/host_passes/host_pass_fixture.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"

namespace VulkanTest::HostPassReference {

struct Rgba {
    double c[4];
};

// A source image's values as the sampler returns them (UNORM bytes already divided).
struct SourcePixels {
    uint32_t width, height;
    std::vector<Rgba> texels;
    const Rgba& At(int x, int y) const {
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return texels[size_t(y) * width + x];
    }
};

// Texel centres lie at half positions, hence the 0.5. In a source 4 wide, u = 0.5 gives x = 1.5,
// an even mix of texels 1 and 2. At u = 0, x is -0.5 and floor gives -1, which At clamps to texel
// 0.
inline Rgba Bilinear(const SourcePixels& src, double u, double v) {
    const double x = u * src.width - 0.5, y = v * src.height - 0.5;
    const double x0 = std::floor(x), y0 = std::floor(y);
    const double fx = x - x0, fy = y - y0;
    Rgba out{};
    for (int i = 0; i < 4; ++i) {
        const int xi = int(x0), yi = int(y0);
        out.c[i] = (1 - fy) * ((1 - fx) * src.At(xi, yi).c[i] + fx * src.At(xi + 1, yi).c[i]) +
                   fy * ((1 - fx) * src.At(xi, yi + 1).c[i] + fx * src.At(xi + 1, yi + 1).c[i]);
    }
    return out;
}

// The limit is the linear one carried to the encoded side, about 0.04045.
inline double Decode(double v) {
    return v < 0.0031308 * 12.92 ? v / 12.92 : std::pow(std::max(v + 0.055, 0.0) / 1.055, 2.4);
}

// Gamma 1 gives the exponent 1/2.4 and gamma 2 gives 1/1.4, so 0.5 becomes 0.7354 or 0.5880. Gamma
// must be above 0 and below 3.4.
inline double Encode(double v, double gamma) {
    return v < 0.0031308 ? v * 12.92 / gamma : std::pow(v, 1.0 / (3.4 - gamma)) * 1.055 - 0.055;
}

// The pass's output for the target pixel (px, py), written from the filter's description.
inline Rgba Expected(const SourcePixels& src, uint32_t tw, uint32_t th, uint32_t px, uint32_t py,
              const Vulkan::HostPasses::PostProcessingPass::Settings& s) {
    const double du = 1.0 / tw, dv = 1.0 / th;
    // One tap per source texel under the target pixel, from 1 to 4. Going from 32 to 16 gives
    // ceil(1.99) = 2; the 0.01 keeps 201 to 200 at one tap, as ceil(0.995) is 1.
    const int taps_x = int(std::clamp(std::ceil(du * src.width - 0.01), 1.0, 4.0));
    const int taps_y = int(std::clamp(std::ceil(dv * src.height - 0.01), 1.0, 4.0));
    const double u = (px + 0.5) * du, v = (py + 0.5) * dv;
    Rgba sum{};
    for (int y = 0; y < taps_y; ++y) {
        for (int x = 0; x < taps_x; ++x) {
            // Taps are spread evenly around the pixel's centre; with two they sit a quarter pixel
            // to either side.
            Rgba tap = Bilinear(src, u + (x + 0.5 - taps_x * 0.5) * du / taps_x,
                                v + (y + 0.5 - taps_y * 0.5) * dv / taps_y);
            // Decoding comes before the averaging, so the mean is taken in linear light. Alpha is
            // left out, and hdr skips it altogether.
            for (int i = 0; i < 3 && s.srgb_input && !s.hdr; ++i) {
                tap.c[i] = Decode(tap.c[i]);
            }
            for (int i = 0; i < 4; ++i) {
                sum.c[i] += tap.c[i] / (taps_x * taps_y);
            }
        }
    }
    for (int i = 0; i < 3 && !s.hdr; ++i) {
        sum.c[i] = Encode(sum.c[i], s.gamma);
    }
    return sum;
}

// RGBA8 pixels as rows of four bytes.
struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> rgba;
    double At(int x, int y, int channel) const {
        x = std::clamp(x, 0, int(width) - 1);
        y = std::clamp(y, 0, int(height) - 1);
        return rgba[(size_t(y) * width + x) * 4 + channel] / 255.0;
    }
};

// The sharpened picture, written from the filter's description.
inline std::vector<uint8_t> Sharpened(const Picture& in, double sharpness) {
    std::vector<uint8_t> out;
    for (int y = 0; y < int(in.height); ++y) {
        for (int x = 0; x < int(in.width); ++x) {
            // The start value lies below any limit the loop can produce, so the first channel
            // replaces it.
            double b[3], d[3], e[3], f[3], h[3], lobe_max = -1e9;
            for (int c = 0; c < 3; ++c) {
                b[c] = in.At(x, y - 1, c);
                d[c] = in.At(x - 1, y, c);
                e[c] = in.At(x, y, c);
                f[c] = in.At(x + 1, y, c);
                h[c] = in.At(x, y + 1, c);
                const double mn4 = std::min({b[c], d[c], f[c], h[c]});
                const double mx4 = std::max({b[c], d[c], f[c], h[c]});
                // Both limits are negative or zero, and the small constants avoid a division by
                // zero. A neighbour at 0 or 1 in any channel brings the limit to 0, which leaves
                // the pixel unchanged.
                const double hit_min = std::min(mn4, e[c]) / std::max(4 * mx4, 0.00001);
                const double hit_max = (1 - std::max(mx4, e[c])) / std::min(4 * mn4 - 4, -0.00001);
                lobe_max = std::max(lobe_max, std::max(-hit_min, hit_max));
            }
            // One lobe, from the most restrictive channel, serves all three. At full sharpness the
            // floor of -0.1875 keeps the divisor below at 0.25 or more; a flat 0.5 area gives
            // 0.125 / 0.25, again 0.5.
            const double lobe = std::max(-0.1875, std::min(lobe_max, 0.0)) * sharpness;
            for (int c = 0; c < 3; ++c) {
                out.push_back(VulkanTest::ToUnorm8((lobe * (b[c] + d[c] + f[c] + h[c]) + e[c]) /
                                                   (4 * lobe + 1)));
            }
            out.push_back(in.rgba[(size_t(y) * in.width + x) * 4 + 3]);
        }
    }
    return out;
}

} // namespace VulkanTest::HostPassReference
