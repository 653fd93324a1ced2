#version 450
// Two textures, each with its own sampler, as the recompiled stages bind them.
layout(set = 0, binding = 0) uniform texture2D texture0;
layout(set = 0, binding = 1) uniform texture2D texture1;
layout(set = 0, binding = 2) uniform sampler sampler0;
layout(set = 0, binding = 3) uniform sampler sampler1;
layout(location = 0) in vec2 coord;
layout(location = 0) out vec4 colour;
void main() {
    colour = texture(sampler2D(texture0, sampler0), coord) +
             texture(sampler2D(texture1, sampler1), coord);
}
