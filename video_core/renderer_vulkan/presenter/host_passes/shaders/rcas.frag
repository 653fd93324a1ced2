#version 450
// Robust contrast-adaptive sharpening, per channel, without noise reduction.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float sharpness;
} rcas;

vec4 tap(ivec2 p, ivec2 offset, ivec2 size) {
    return texelFetch(texSampler, clamp(p + offset, ivec2(0), size - 1), 0);
}

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 size = textureSize(texSampler, 0);
    vec3 b = tap(p, ivec2(0, -1), size).rgb;
    vec3 d = tap(p, ivec2(-1, 0), size).rgb;
    vec4 e = tap(p, ivec2(0, 0), size);
    vec3 f = tap(p, ivec2(1, 0), size).rgb;
    vec3 h = tap(p, ivec2(0, 1), size).rgb;

    vec3 mn4 = min(min(b, d), min(f, h));
    vec3 mx4 = max(max(b, d), max(f, h));
    vec3 hit_min = min(mn4, e.rgb) / max(4.0 * mx4, vec3(0.00001));
    vec3 hit_max = (1.0 - max(mx4, e.rgb)) / min(4.0 * mn4 - 4.0, vec3(-0.00001));
    vec3 lobe3 = max(-hit_min, hit_max);
    float lobe = max(-0.1875, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * rcas.sharpness;
    color = vec4((lobe * (b + d + f + h) + e.rgb) / (4.0 * lobe + 1.0), e.a);
}
