#version 450
// The colour is read from the pushed storage buffer.
layout(set = 0, binding = 0) readonly buffer Colour {
    vec4 colour;
};
layout(location = 0) out vec4 out_colour;
void main() {
    out_colour = colour;
}
