#pragma once
// The read's rules, run under the pad-open lock.
struct PadState;

// Fills `out` with the published state and the read-side rules applied.
void pad_read_locked(PadState* out);
