#pragma once
// Seam: the on-screen parts that the pad and the IME dialog open (the exit prompt, the
// display-settings menu, the text prompt) are drawn by the overlay behind the GPU start bridge,
// which is not built yet. Until it is, the bridge answers as if no window existed, and each
// place that would show something says so through this call. The bridge's issue deletes this
// file and its calls.
void note_on_screen_part_pending(const char* part);
