/*
 * Runs the save-data dialog as a state machine driven by polling. Open copies the game's record
 * into g_dialog, sorts the save names and puts a list on the overlay. Each status update then asks
 * the overlay for an answer and moves to finished, or to an overwrite question that leads on to
 * finished or back to the list. The chosen save is moved to names[0], where the result call looks
 * for it. All of this lives in one global state, so there is one dialog at a time.
 */
#include "runtime/services/dialogs/save_data_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/services/dialogs/common_dialogs.h"
#include "runtime/services/dialogs/dialog_text.h"
#include "runtime/services/save_data/save_data.h"

namespace {

constexpr int32_t kDialogUser = 1;
constexpr int kMaxNames = 32;
constexpr size_t kNameSize = 32;
// One row more than the names, for the "New save" entry.
constexpr int kMaxEntries = kMaxNames + 1;
constexpr size_t kPicturePathSize = 720;
// Must hold the overwrite question, a blank line and a full details text of up to 2699 bytes; the
// longer question is 23 bytes, so 23 + 2 + 2699 + 1 = 2725 fits.
constexpr size_t kMessageSize = 2800;
constexpr uint64_t kMaxIconSize = 0x400000;

constexpr int32_t kModeList = 1;
constexpr int32_t kModeProgressBar = 5;
constexpr int32_t kDisplaySave = 1;
constexpr int32_t kDisplayLoad = 2;

enum PromptState : int32_t { kPromptNone = 0, kPromptList = 1, kPromptConfirm = 2 };

// Guest records.
constexpr size_t kOpenMode = 52;
constexpr size_t kOpenDisplayType = 56;
constexpr size_t kOpenItems = 72;
constexpr size_t kOpenUserData = 112;
constexpr size_t kItemsNames = 16;
constexpr size_t kItemsCount = 24;
constexpr size_t kItemsNewItem = 32;
constexpr size_t kNewItemPng = 8;
constexpr size_t kNewItemPngSize = 16;
constexpr size_t kResultMode = 0;
constexpr size_t kResultCancelled = 4;
constexpr size_t kResultChose = 8;
constexpr size_t kResultDirName = 16;
constexpr size_t kResultParam = 24;
constexpr size_t kResultUserData = 32;

// What Open took from the game's record, plus the progress of the prompt. It is reset as a whole
// at each Open, and the unused tail of names stays zero.
struct OpenRecord {
    int32_t mode;
    int32_t cancelled;
    int32_t display_type;
    uint64_t user_data;
    char names[kMaxNames][kNameSize];
    int32_t name_count;
    int32_t new_item;  // 0 or 1; also the list index of the first save
    int32_t prompt;
    // The list row whose overwrite question is open. It counts the "New save" row, so new_item
    // must be subtracted before it indexes names.
    int32_t pending_index;
};

struct SaveDialogState {
    bool initialized = false;
    int32_t status = kDialogStatusNone;
    int32_t chose = 0;
    OpenRecord open{};
    std::vector<uint8_t> icon;  // the new item's PNG, owned
};

SaveDialogState g_dialog;
// Label and picture path for each list row. The arrays handed to the overlay point into these, and
// the labels alone take 33 * 2700 = 89100 bytes, a lot for a stack frame.
char g_labels[kMaxEntries][kSaveDetailsSize];
char g_pictures[kMaxEntries][kPicturePathSize];
char g_message[kMessageSize];

const SaveListChoices kBridgeChoices = {duskrend_gpu_choice_begin, duskrend_gpu_choice_result,
                                        duskrend_gpu_choice_begin_image, duskrend_gpu_choice_cancel};
const SaveListChoices* g_choices = &kBridgeChoices;

template <typename T>
T read_at(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

template <typename T>
void write_at(uint8_t* record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof(value));
}

template <typename T>
T* pointer_at(const uint8_t* record, size_t offset) {
    return reinterpret_cast<T*>(read_at<uint64_t>(record, offset));
}

void drop_icon() {
    // Swapping with an empty temporary gives the memory back, up to 4 MB of it; clear() would keep
    // the capacity.
    std::vector<uint8_t>().swap(g_dialog.icon);
}

// Drops the prompt; one still on screen is closed too, or it would keep the player's input for
// an answer nobody reads.
void drop_prompt() {
    if (g_dialog.open.prompt != kPromptNone) {
        g_choices->cancel();
    }
    g_dialog.open.prompt = kPromptNone;
}

// Returns the time used for sorting: save_modified_time first, then the modified_time in the
// save's own record, and 0 when neither is positive.
int64_t save_sort_key(const char* name) {
    if (name[0] == '\0') {
        return 0;
    }
    const int64_t modified = save_modified_time(kDialogUser, name);
    if (modified > 0) {
        return modified;
    }
    SaveDataParam record;
    if (read_save_param(kDialogUser, name, &record) == 0 && record.modified_time > 0) {
        return record.modified_time;
    }
    return 0;
}

// Newest save first; names without a usable time after them, in byte order.
void sort_save_names() {
    OpenRecord& open = g_dialog.open;
    struct Entry {
        int64_t key;
        char name[kNameSize];
    };
    // Keys are computed once per name before sorting, so the comparator does no save lookups and
    // sees the same key each time, which a consistent order depends on.
    std::vector<Entry> entries(static_cast<size_t>(open.name_count));
    for (int32_t i = 0; i < open.name_count; ++i) {
        std::memcpy(entries[i].name, open.names[i], kNameSize);
        entries[i].key = save_sort_key(entries[i].name);
    }
    // Keys 0, 50 and 70 come out as 70, 50, 0. Equal times fall through to the name comparison, so
    // the order does not depend on how the game listed them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool a_timed = a.key > 0;
        const bool b_timed = b.key > 0;
        if (a_timed != b_timed) {
            return a_timed;
        }
        if (a_timed && a.key != b.key) {
            return a.key > b.key;
        }
        return std::memcmp(a.name, b.name, kNameSize) < 0;
    });
    for (int32_t i = 0; i < open.name_count; ++i) {
        std::memcpy(open.names[i], entries[i].name, kNameSize);
    }
}

// The way out when no list can be shown. The game sees a normal finished dialog with the cancelled
// field set, not an error from Open.
void finish_cancelled() {
    g_dialog.open.prompt = kPromptNone;
    g_dialog.open.cancelled = 1;
    g_dialog.status = kDialogStatusFinished;
    g_dialog.chose = 0;
}

// Builds the rows and shows them. "New save" takes row 0 when offered, so save i sits at row
// new_item + i, and the answer handling relies on that layout. The selected row lets a declined
// overwrite return to the save the player was on.
void open_save_list_prompt(int32_t selected) {
    OpenRecord& open = g_dialog.open;
    const char* labels[kMaxEntries];
    const char* pictures[kMaxEntries];
    int count = 0;
    if (open.new_item != 0) {
        std::snprintf(g_labels[count], kSaveDetailsSize, "%s", dialog_text(DialogText::NewSave));
        labels[count] = g_labels[count];
        pictures[count] = nullptr;
        ++count;
    }
    for (int32_t i = 0; i < open.name_count; ++i) {
        format_save_details(open.names[i], SaveDetailsForm::List, g_labels[count]);
        labels[count] = g_labels[count];
        // A null picture marks a row without an icon; the row is still listed.
        pictures[count] = save_icon_path(kDialogUser, open.names[i], g_pictures[count],
                                         kPicturePathSize) == 0
                              ? g_pictures[count]
                              : nullptr;
        ++count;
    }
    const char* title = open.display_type == kDisplaySave   ? dialog_text(DialogText::SaveGame)
                        : open.display_type == kDisplayLoad ? dialog_text(DialogText::LoadGame)
                                                            : dialog_text(DialogText::DeleteSave);
    // A zero from begin means the list did not open. With no rows at all begin is not called, and
    // both cases end as cancelled.
    if (count > 0 && g_choices->begin(title, labels, pictures, count, selected) != 0) {
        open.prompt = kPromptList;
        g_dialog.status = kDialogStatusRunning;
        return;
    }
    finish_cancelled();
}

// Ends the dialog with a list row as the answer. A negative row, or one past the end, counts as
// cancelled.
void finish_with(int32_t choice) {
    OpenRecord& open = g_dialog.open;
    // With "New save" and three saves, rows 0 to 3 are valid: row 2 becomes names[1], while row 4
    // turns into -2 and cancels.
    const int32_t entry = choice < open.new_item + open.name_count ? choice : -2;
    open.prompt = kPromptNone;
    g_dialog.status = kDialogStatusFinished;
    if (entry < 0) {
        open.cancelled = 1;
        g_dialog.chose = 0;
        std::printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
        return;
    }
    const int32_t index = entry - open.new_item;
    if (index < 0) {
        // Row 0 with "New save" offered gives index -1. The blanked name tells the result call
        // that no existing save was chosen.
        std::memset(open.names[0], 0, kNameSize);
    } else {
        // The first save may already be in place, and memmove allows source and destination to be
        // the same.
        std::memmove(open.names[0], open.names[index], kNameSize);
    }
    // Leaves one name when a save was chosen. For "New save" it leaves one blank name, or none if
    // the list had no saves; the result is an empty directory name either way.
    open.name_count = index >= 0 || open.name_count != 0 ? 1 : 0;
    g_dialog.chose = 1;
    std::printf("Runtime: SaveDataDialog list: %s%s\n", "chose ",
                open.names[0][0] != '\0' ? open.names[0] : "new save");
}

// Replaces the list prompt with a yes-or-no question about the chosen save. The status stays
// running, so the game keeps polling and cannot tell that a second prompt is up.
void ask_overwrite(int32_t choice) {
    OpenRecord& open = g_dialog.open;
    open.pending_index = choice;
    char details[kSaveDetailsSize];
    format_save_details(open.names[choice - open.new_item], SaveDetailsForm::Confirmation, details);
    std::snprintf(g_message, sizeof(g_message), "%s\n\n%s",
                  dialog_text(DialogText::OverwriteQuestion), details);
    const char* buttons[2] = {dialog_text(DialogText::Overwrite), dialog_text(DialogText::Cancel)};
    // The selected argument is 1, so Cancel is highlighted first and a hasty confirm does not
    // overwrite. The picture is the new item's PNG, and its size is 0 when none was kept.
    if (g_choices->begin_image(g_message, buttons, 2, 1, g_dialog.icon.data(), g_dialog.icon.size(),
                               dialog_text(DialogText::NewSave),
                               dialog_text(DialogText::PreviewUnavailable)) != 0) {
        open.prompt = kPromptConfirm;
        return;
    }
    // If the question cannot be shown, the dialog ends as cancelled, so a save is not reported as
    // chosen for overwriting without an answer.
    finish_with(-2);
}

} // namespace

// Builds the text from the save's record. If the record cannot be read, the list form still names
// the save, while the confirmation form carries only the notice.
void format_save_details(const char* name, SaveDetailsForm form, char* output) {
    SaveDataParam record;
    if (read_save_param(kDialogUser, name, &record) != 0) {
        const char* unavailable = dialog_text(DialogText::DetailsUnavailable);
        if (form == SaveDetailsForm::List) {
            std::snprintf(output, kSaveDetailsSize, "%s\n%s", name, unavailable);
        } else {
            std::snprintf(output, kSaveDetailsSize, "%s", unavailable);
        }
        return;
    }
    int64_t time = name[0] != '\0' ? save_modified_time(kDialogUser, name) : 0;
    // A missing modified time falls back to the record's own, read again, and lastly to the copy
    // read above.
    if (time <= 0) {
        SaveDataParam again;
        time = read_save_param(kDialogUser, name, &again) == 0 && again.modified_time > 0
                   ? again.modified_time
                   : record.modified_time;
    }
    char date[32] = "";
    const time_t seconds = static_cast<time_t>(time);
    struct tm local;
    // The order matters: strftime may read local only after localtime_r has filled it. A failure
    // at any step shows the "date unavailable" text instead.
    if (time <= 0 || localtime_r(&seconds, &local) == nullptr ||
        std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M", &local) == 0) {
        std::snprintf(date, sizeof(date), "%s", dialog_text(DialogText::DateUnavailable));
    }
    // Each buffer holds 256 or 2048 bytes of cleaned text and a terminator. The longest list text
    // is 256 + 1 + 256 + 1 + 31 + 1 + 2048 = 2594 bytes, within kSaveDetailsSize.
    char title[257];
    char subtitle[257];
    char detail[2049];
    sanitize_utf8_text(title, sizeof(title), record.title, sizeof(record.title));
    sanitize_utf8_text(subtitle, sizeof(subtitle), record.subtitle, sizeof(record.subtitle));
    sanitize_utf8_text(detail, sizeof(detail), record.detail, sizeof(record.detail));
    // A save without a title is shown by its directory name. The confirmation form prefers the
    // subtitle and uses this only when there is none.
    const char* first = title[0] != '\0' ? title : name;
    const char* detail_break = detail[0] != '\0' ? "\n" : "";
    if (form == SaveDetailsForm::List) {
        std::snprintf(output, kSaveDetailsSize, "%s\n%s%s%s%s%s", first, subtitle,
                      subtitle[0] != '\0' ? "\n" : "", date, detail_break, detail);
    } else {
        std::snprintf(output, kSaveDetailsSize, "%s\n%s%s%s", subtitle[0] != '\0' ? subtitle : first,
                      date, detail_break, detail);
    }
}

int32_t sceSaveDataDialogInitialize() {
    if (g_dialog.initialized) {
        return kCommonDialogErrorAlreadyInitialized;
    }
    g_dialog.initialized = true;
    g_dialog.status = kDialogStatusInitialized;
    return 0;
}

int32_t sceSaveDataDialogOpen(const uint8_t* param) {
    if (param == nullptr) {
        return kCommonDialogErrorArgument;
    }
    if (!g_dialog.initialized) {
        return kCommonDialogErrorNotInitialized;
    }
    // Must come before the record is reset, since the prompt field is what tells drop_prompt that
    // something is still on screen.
    drop_prompt();
    drop_icon();
    OpenRecord& open = g_dialog.open;
    open = OpenRecord{};
    open.mode = read_at<int32_t>(param, kOpenMode);
    open.display_type = read_at<int32_t>(param, kOpenDisplayType);
    open.user_data = read_at<uint64_t>(param, kOpenUserData);
    if (const uint8_t* items = pointer_at<const uint8_t>(param, kOpenItems)) {
        const char* names = pointer_at<const char>(items, kItemsNames);
        const uint32_t count = read_at<uint32_t>(items, kItemsCount);
        // Blank names are skipped and do not use up a slot, so the limit of 32 applies to the
        // names kept, not to the game's count.
        for (uint32_t i = 0; names != nullptr && i < count && open.name_count < kMaxNames; ++i) {
            const char* name = names + static_cast<size_t>(i) * kNameSize;
            if (name[0] != '\0') {
                // Copies 31 of 32 bytes; the last stays zero from the reset, so a name that fills
                // its slot is still terminated.
                std::memcpy(open.names[open.name_count++], name, kNameSize - 1);
            }
        }
        const uint8_t* new_item = pointer_at<const uint8_t>(items, kItemsNewItem);
        open.new_item = new_item != nullptr ? 1 : 0;
        // The PNG is needed only for the overwrite question, which exists only when saving from a
        // list. It is copied because that question comes up in a later status call.
        if (new_item != nullptr && open.mode == kModeList && open.display_type == kDisplaySave) {
            const uint8_t* png = pointer_at<const uint8_t>(new_item, kNewItemPng);
            const uint64_t size = read_at<uint64_t>(new_item, kNewItemPngSize);
            if (png != nullptr && size >= 1 && size <= kMaxIconSize) {
                try {
                    g_dialog.icon.assign(png, png + size);
                } catch (const std::bad_alloc&) {
                    // Running out of memory costs only the preview; the dialog goes on with an
                    // empty icon.
                    drop_icon();
                }
            }
        }
    }
    // Other modes never reach the overlay. A progress bar stays running until the game closes it,
    // and the rest finish at once with chose set to 1.
    if (open.mode != kModeList) {
        if (open.mode == kModeProgressBar) {
            std::printf("Runtime: %s progress bar opened (runs until closed)\n", "SaveDataDialog");
            g_dialog.status = kDialogStatusRunning;
            g_dialog.chose = 0;
        } else {
            std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n",
                        "SaveDataDialog");
            g_dialog.status = kDialogStatusFinished;
            g_dialog.chose = 1;
        }
        return 0;
    }
    // Sorting has to precede the prompt, because the answer comes back as a row number into this
    // order.
    if (open.name_count >= 2) {
        sort_save_names();
    }
    open_save_list_prompt(0);
    return 0;
}

// The dialog advances only here: the overlay's answer is fetched when the game polls, so a game
// that stops polling leaves the prompt unanswered.
int32_t sceSaveDataDialogUpdateStatus() {
    OpenRecord& open = g_dialog.open;
    if (open.prompt == kPromptNone) {
        return g_dialog.status;
    }
    const int choice = g_choices->result();
    // -1 means the player has not answered yet.
    if (choice == -1) {
        return g_dialog.status;
    }
    if (open.prompt == kPromptConfirm) {
        if (choice == 0) {
            finish_with(open.pending_index);
        } else {
            // Any answer but Overwrite goes back to the list, on the same row, rather than ending
            // the dialog.
            open_save_list_prompt(open.pending_index);
        }
        return g_dialog.status;
    }
    // Ends directly for "New save", for a cancel or out-of-range row, and for any display type but
    // saving. With "New save" and three saves while saving, row 0 finishes, row 2 asks first and
    // row 4 cancels.
    if (choice < open.new_item || choice >= open.new_item + open.name_count ||
        open.display_type != kDisplaySave) {
        finish_with(choice);
    } else {
        ask_overwrite(choice);
    }
    return g_dialog.status;
}

int32_t sceSaveDataDialogClose() {
    // Clean-up runs before the status check, so the icon and prompt are released even when the
    // call returns an error.
    drop_icon();
    drop_prompt();
    if (g_dialog.status != kDialogStatusRunning) {
        return kCommonDialogErrorNotRunning;
    }
    g_dialog.status = kDialogStatusFinished;
    return 0;
}

int32_t sceSaveDataDialogGetResult(uint8_t* result) {
    if (g_dialog.status != kDialogStatusFinished) {
        return kCommonDialogErrorNotFinished;
    }
    if (result == nullptr) {
        return kCommonDialogErrorArgument;
    }
    const OpenRecord& open = g_dialog.open;
    write_at<int32_t>(result, kResultMode, open.mode);
    write_at<int32_t>(result, kResultCancelled, open.cancelled);
    write_at<int32_t>(result, kResultChose, g_dialog.chose);
    // Stays blank after a cancel or a "New save" choice, and the steps below key off that.
    char name[kNameSize] = {};
    if (open.cancelled == 0 && open.name_count != 0) {
        std::memcpy(name, open.names[0], kNameSize - 1);
    }
    if (char* dir_name = pointer_at<char>(result, kResultDirName)) {
        // Clears all 32 bytes first, so the game's buffer never keeps an older name behind a
        // shorter or empty one.
        std::memset(dir_name, 0, kNameSize);
        std::memcpy(dir_name, name, std::strlen(name));
    }
    // The save's record is filled in only for an existing save; otherwise the game's buffer is
    // left untouched.
    if (auto* param = pointer_at<SaveDataParam>(result, kResultParam); param != nullptr && name[0] != '\0') {
        read_save_param(kDialogUser, name, param);
    }
    write_at<uint64_t>(result, kResultUserData, open.user_data);
    return 0;
}

int32_t sceSaveDataDialogTerminate() {
    // As in Close, the icon and prompt go first, even if the dialog was never initialised.
    drop_icon();
    drop_prompt();
    if (!g_dialog.initialized) {
        return kCommonDialogErrorNotInitialized;
    }
    g_dialog.initialized = false;
    g_dialog.status = kDialogStatusNone;
    return 0;
}

void set_save_list_choices_for_test(const SaveListChoices* choices) {
    g_choices = choices != nullptr ? choices : &kBridgeChoices;
}

// Resets the prompt field without calling cancel, and leaves the choices set by a test in place.
void reset_save_data_dialog_for_test() {
    drop_icon();
    g_dialog.initialized = false;
    g_dialog.status = kDialogStatusNone;
    g_dialog.chose = 0;
    g_dialog.open = OpenRecord{};
}
