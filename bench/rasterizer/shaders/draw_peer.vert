#version 450
// Two vertex streams, placed by a viewport transform in the push constants.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 coord;
layout(location = 0) out vec2 out_coord;
layout(push_constant) uniform Push {
    vec4 transform;
    uint user_data[16];
} push;
void main() {
    gl_Position = vec4(position * push.transform.zw + push.transform.xy, 0.0, 1.0);
    out_coord = coord;
}
