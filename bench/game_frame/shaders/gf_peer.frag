#version 450
// The peer's pixel stage: the record's colour, or the texture's texel with the record's alpha.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

struct Record {
    vec4 rect;
    vec4 depth;
    vec4 colour;
    vec4 spare;
};
#ifdef PUSH_FORM
layout(set = 0, binding = 0) uniform Draw { Record record; };
layout(set = 0, binding = 1) uniform sampler2D texture_in;
#define RECORD record
#define TEXTURE texture_in
#else
layout(set = 0, binding = 0) readonly buffer Ring { Record records[]; };
layout(set = 0, binding = 1) uniform sampler2D textures[64];
layout(push_constant) uniform Index { uint draw; uint image_index; };
#define RECORD records[draw]
#define TEXTURE textures[image_index]
#endif
layout(constant_id = 1) const bool textured = false;

void main() {
    const vec4 c = RECORD.colour;
    colour = textured ? vec4(texture(TEXTURE, uv).rgb, c.a) : c;
}
