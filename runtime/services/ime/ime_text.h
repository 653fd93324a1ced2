#pragma once
// The IME dialog's two text conversions between the game's UTF-16 buffers and UTF-8.
#include <cstddef>
#include <cstdint>

// UTF-16 units (at most `count`, up to a zero unit) to UTF-8 in `output`, always terminated
// when `output_size` is not 0. An unpaired surrogate becomes its three-byte form. Stops while
// four more bytes and the terminator still fit.
void utf16_to_utf8(const char16_t* units, size_t count, char* output, size_t output_size);

// UTF-8 (up to its zero byte) into at most `max_units` units of `output`, then a zero unit at
// the end of what was written; `output` has room for `max_units` + 1 units. A sequence cut
// short keeps the value so far; a character that needs a surrogate pair with one unit of room
// left ends the text. Returns the units written before the zero.
size_t utf8_to_utf16(const char* text, char16_t* output, size_t max_units);
