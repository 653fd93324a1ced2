#version 450
// Scales the display buffer to the target: a box of up to 4x4 bilinear taps over each
// pixel's footprint, then the output encoding.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} pp;

vec3 degamma(vec3 rgb) {
    vec3 result;
    for (int i = 0; i < 3; ++i) {
        float v = rgb[i];
        result[i] = v < 0.0031308 * 12.92 ? v / 12.92 : pow(max(v + 0.055, 0.0) / 1.055, 2.4);
    }
    return result;
}

vec3 encode(vec3 rgb) {
    vec3 result;
    for (int i = 0; i < 3; ++i) {
        float v = rgb[i];
        result[i] = v < 0.0031308 ? v * 12.92 / pp.gamma
                                  : pow(v, 1.0 / (3.4 - pp.gamma)) * 1.055 - 0.055;
    }
    return result;
}

vec4 fetch(vec2 at) {
    vec4 c = texture(texSampler, at);
    if (pp.srgb_input != 0u && pp.hdr == 0u) {
        c.rgb = degamma(c.rgb);
    }
    return c;
}

void main() {
    vec2 texel_uv = fwidth(uv);
    vec2 footprint = texel_uv * vec2(textureSize(texSampler, 0));
    ivec2 taps = ivec2(clamp(ceil(footprint - 0.01), vec2(1.0), vec2(4.0)));
    vec2 step_uv = texel_uv / vec2(taps);
    vec4 sum = vec4(0.0);
    for (int y = 0; y < taps.y; ++y) {
        for (int x = 0; x < taps.x; ++x) {
            sum += fetch(uv + (vec2(x, y) + 0.5 - vec2(taps) * 0.5) * step_uv);
        }
    }
    vec4 color_linear = sum / float(taps.x * taps.y);
    color = pp.hdr != 0u ? color_linear : vec4(encode(color_linear.rgb), color_linear.a);
}
