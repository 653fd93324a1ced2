#version 450
// Writes index * 3 + the first push word into every word of the buffer.
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; } out_buffer;
layout(push_constant) uniform Push { uint base; } push;
void main() {
    uint i = gl_GlobalInvocationID.x;
    out_buffer.words[i] = i * 3u + push.base;
}
