#version 450
// A patch's vertices from the push constants: each one's position and one attribute.
layout(push_constant) uniform Push {
    vec4 position[4];
    vec4 value[4];
} push;
layout(location = 0) out vec4 value;
void main() {
    gl_Position = push.position[gl_VertexIndex];
    value = push.value[gl_VertexIndex];
}
