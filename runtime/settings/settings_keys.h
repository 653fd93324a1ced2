#pragma once
// The table of settings.ini keys, for the loader and its tests.

#include <string_view>

struct SettingsStore;

struct SettingsKey {
    std::string_view key;
    const char* environment;  // the override, DUSKREND_ and the key in capitals
    void (*apply)(SettingsStore& store, std::string_view value);
};

extern const SettingsKey kSettingsKeys[];
extern const size_t kSettingsKeyCount;
