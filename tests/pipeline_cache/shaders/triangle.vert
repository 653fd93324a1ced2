#version 450
// Three fixed corners, picked so that no pixel centre of a 16x16 target lies on an edge.
const vec2 kCorners[3] = vec2[3](vec2(-0.9, -0.9), vec2(0.95, -0.8), vec2(-0.7, 0.85));
void main() {
    gl_Position = vec4(kCorners[gl_VertexIndex % 3], 0.0, 1.0);
}
