#version 450
// The position comes from the bound vertex buffer.
layout(location = 0) in vec3 position;
void main() {
    gl_Position = vec4(position, 1.0);
}
