#version 450
// Each pipeline adds its own colour (blending one + one); unspecialised, opaque red.
layout(constant_id = 0) const float kRed = 1.0;
layout(constant_id = 1) const float kGreen = 0.0;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = vec4(kRed, kGreen, 0.0, 1.0);
}
