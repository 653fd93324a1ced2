#version 450
// Vertices 0-2 lie outside the target; vertices 3-5 cover all of it.
const vec2 kCorners[6] = vec2[6](vec2(4.0, 4.0), vec2(5.0, 4.0), vec2(4.0, 5.0),
                                 vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
void main() {
    gl_Position = vec4(kCorners[gl_VertexIndex % 6], 0.0, 1.0);
}
