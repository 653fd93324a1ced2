#pragma once
// The save-data dialog: in list mode a save list on the overlay, one entry per save (its title,
// subtitle, date, detail and icon) and a "New save" entry when the game offers one; choosing an
// existing save to save over asks first. Other modes finish at once or run as a progress bar.
#include <cstddef>
#include <cstdint>

int32_t sceSaveDataDialogInitialize();
int32_t sceSaveDataDialogOpen(const uint8_t* param);
int32_t sceSaveDataDialogUpdateStatus();
int32_t sceSaveDataDialogClose();
int32_t sceSaveDataDialogGetResult(uint8_t* result);
int32_t sceSaveDataDialogTerminate();

enum class SaveDetailsForm { List, Confirmation };
inline constexpr size_t kSaveDetailsSize = 2700;

// The text of one save for the list or for the overwrite question, into kSaveDetailsSize bytes.
void format_save_details(const char* name, SaveDetailsForm form, char* output);

// The overlay's choice list as the dialog reaches it: the GPU bridge, or a stand-in in tests.
struct SaveListChoices {
    int (*begin)(const char* title, const char* const* labels, const char* const* picture_paths,
                 int count, int selected);
    int (*result)();
    int (*begin_image)(const char* message, const char* const* labels, int count, int selected,
                       const uint8_t* png, size_t png_size, const char* caption,
                       const char* missing_text);
    void (*cancel)();
};
// Null puts the bridge back.
void set_save_list_choices_for_test(const SaveListChoices* choices);

// Tests: the dialog as at start, its icon copy freed.
void reset_save_data_dialog_for_test();
