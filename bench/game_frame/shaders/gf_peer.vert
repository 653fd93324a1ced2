#version 450
// The peer's vertex stage: the unit quad's corner placed by the draw's record (corner and size
// in NDC, then the depth). PUSH_FORM: the record is a pushed uniform buffer; otherwise the whole
// ring is bound once and the draw's index comes as a push constant.
layout(location = 0) in vec4 unit; // x, y, u, v
layout(location = 0) out vec2 uv;

struct Record {
    vec4 rect;
    vec4 depth;
    vec4 colour;
    vec4 spare;
};
#ifdef PUSH_FORM
layout(set = 0, binding = 0) uniform Draw { Record record; };
#define RECORD record
#else
layout(set = 0, binding = 0) readonly buffer Ring { Record records[]; };
layout(push_constant) uniform Index { uint draw; uint image_index; };
#define RECORD records[draw]
#endif
layout(constant_id = 0) const float variant = 0.0;

void main() {
    const Record r = RECORD;
    gl_Position = vec4(r.rect.xy + unit.xy * r.rect.zw, r.depth.x + variant * 0.0, 1.0);
    uv = unit.zw;
}
