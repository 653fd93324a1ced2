#version 450
// Writes a marker into the pushed storage buffer.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Words {
    uint words[];
};
void main() {
    words[0] = 0xC0FFEEu;
}
