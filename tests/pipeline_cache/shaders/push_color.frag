#version 450
// The colour is the first 16 bytes of the pipeline's push constants.
layout(push_constant) uniform Push { vec4 color; } push;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = push.color;
}
