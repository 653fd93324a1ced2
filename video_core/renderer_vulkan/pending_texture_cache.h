#pragma once
// The buffer cache still includes the texture cache through this name; the texture cache
// itself lives in video_core/texture_cache/texture_cache.h. Delete this file once the buffer
// cache includes that header.
#include "video_core/texture_cache/texture_cache.h"
