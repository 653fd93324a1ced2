#pragma once
// The parameter record of a save ("param.bin"), read and written raw, and the reader of the
// file, which also serves hostile or damaged files: it never reads more than the record,
// never blocks on a special file and never follows a link.
#include <cstddef>
#include <cstdint>

struct SaveDataParam {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t user_param;
    uint8_t unused[4];
    int64_t modified_time;  // seconds since 1970
    uint8_t reserved[32];
};
static_assert(sizeof(SaveDataParam) == 1328);
static_assert(offsetof(SaveDataParam, user_param) == 1280);
static_assert(offsetof(SaveDataParam, modified_time) == 1288);

// Zero-fills the record, fills it from the file as far as the file goes, then takes the file's
// own modification time. 0 for a whole record; -1 when the path is not a regular file that can
// be opened, or is shorter than the record.
int read_save_param_file(const char* path, SaveDataParam* record);
