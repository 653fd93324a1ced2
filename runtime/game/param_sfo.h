// param.sfo of the game dump: the game's title, title id, version and save folder name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Largest part of the file that is read; keys and data beyond it are not found.
inline constexpr size_t kParamSfoReadLimit = 65536;

// Looks `key` up in the PSF bytes given. 1 when found: a 32-bit number (format 0x0404, length at
// least 4) goes to `number` when asked for; otherwise, with a buffer, min(length, size - 1) bytes
// and a NUL are copied. 1 even when nothing was copied. 0 when not found or the bytes are not a
// PSF file. Never reads outside `bytes`.
int find_param_sfo_value(const uint8_t* bytes, size_t size, const char* key, char* text,
                         size_t text_size, uint32_t* number);

// The first 64 KiB of the file at `path`; empty when it cannot be read. Read once, then looked
// up for each key.
std::vector<uint8_t> load_param_sfo(const char* path);

// The same as find_param_sfo_value over the first 64 KiB of the file at `path`; 0 when it
// cannot be read.
int read_param_sfo(const char* path, const char* key, char* text, size_t text_size,
                   uint32_t* number);
