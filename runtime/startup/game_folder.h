#pragma once
// With --app0: mounts the game folder as "/app0" and "/hostapp", sets the user and update
// folders and adds every --mount; then the param.sfo and add-on steps. Without it, nothing.
struct RuntimeOptions;

void apply_game_folder(const RuntimeOptions& options);
