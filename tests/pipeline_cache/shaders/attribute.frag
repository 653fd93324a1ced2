#version 450
// The interpolated attribute at location 0 as the colour.
layout(location = 0) in vec4 value;
layout(location = 0) out vec4 color;
void main() {
    color = value;
}
