#version 450
// The probe's position and attribute into two float targets.
layout(location = 0) flat in vec4 position_in;
layout(location = 1) flat in vec4 attribute_in;
layout(location = 0) out vec4 position_out;
layout(location = 1) out vec4 attribute_out;
void main() {
    position_out = position_in;
    attribute_out = attribute_in;
}
