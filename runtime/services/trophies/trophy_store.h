#pragma once
// The NP trophy natives, answered offline: up to 128 trophies whose unlocks are kept in
// "trophies.dat" (16 bytes) in the save folder, names from "trophy_names.txt", ids and icons
// from the game's "trophy00.trp", the platinum when every other trophy is unlocked, and a
// notice on the overlay for each unlock.
#include <cstddef>
#include <cstdint>

inline constexpr int32_t kTrophyErrorArgument = static_cast<int32_t>(0x80551604);
inline constexpr int32_t kTrophyErrorAlreadyUnlocked = static_cast<int32_t>(0x8055160C);

int32_t sceNpTrophyCreateContext(int32_t* context);
int32_t sceNpTrophyCreateHandle(int32_t* handle);
int32_t sceNpTrophyRegisterContext();
int32_t sceNpTrophyUnlockTrophy(int32_t context, int32_t handle, int32_t trophy_id,
                                int32_t* platinum_id);
int32_t sceNpTrophyGetTrophyUnlockState(int32_t context, int32_t handle, uint8_t* flags,
                                        uint32_t* count);
int32_t sceNpTrophyDestroyHandle(int32_t handle);
int32_t sceNpTrophyDestroyContext(int32_t context);
// The services table's disc-map row: 0x81100004 whatever it is given.
int32_t trophy_disc_map_no_entry();

// Where notices go: the overlay through the GPU bridge, or a stand-in in tests (null: back to
// the bridge).
using TrophyNoticeSink = void (*)(uint32_t trophy_id, const char* title, const char* description,
                                  const uint8_t* icon, size_t icon_size);
void set_trophy_notice_sink_for_test(TrophyNoticeSink sink);

// Tests: the store unloaded, its package dropped.
void reset_trophy_store_for_test();
