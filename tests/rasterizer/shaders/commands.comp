#version 450
// Nothing to compute: the dispatch commands only need a pipeline to bind.
layout(local_size_x = 1) in;
void main() {
}
