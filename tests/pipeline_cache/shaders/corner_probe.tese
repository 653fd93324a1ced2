#version 450
// One point per control point of the quad patch the control stage made: control point i lands
// on pixel i of a 4x1 target, carrying its position and attribute unchanged.
layout(quads, equal_spacing, cw, point_mode) in;
layout(location = 0) in vec4 value[];
layout(location = 0) flat out vec4 position_out;
layout(location = 1) flat out vec4 attribute_out;
void main() {
    int index = int(round(gl_TessCoord.y)) * 2 + int(round(gl_TessCoord.x));
    gl_Position = vec4((2.0 * index + 1.0) / 4.0 - 1.0, 0.0, 0.0, 1.0);
    position_out = gl_in[index].gl_Position;
    attribute_out = value[index];
}
