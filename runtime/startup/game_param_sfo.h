// param.sfo at start-up: the save folder's name, the game build, and the GPU's title record.
#pragma once

#include <string>

struct RuntimeOptions;
struct duskrend_gpu_start_params;

// Host path of the game's param.sfo: "/app0/sce_sys/param.sfo" through the mounts with --app0,
// else "<folder>/sce_sys/param.sfo" with the game folder (or "." without --app0).
std::string locate_param_sfo(const RuntimeOptions& options);

// With --app0: names the save folder ("INSTALL_DIR_SAVEDATA", else "TITLE_ID") and identifies
// the build from "TITLE_ID" and "APP_VER". Answers the title id (empty when there is none).
std::string apply_game_param_sfo(const RuntimeOptions& options);

// "TITLE", "TITLE_ID" and "ATTRIBUTE" into the GPU start record; missing keys keep its defaults.
void read_param_sfo_for_gpu(const RuntimeOptions& options, duskrend_gpu_start_params* params);
