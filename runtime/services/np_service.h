#pragma once

// libSceNpManager and its neighbours as the services table answers them: the user is known
// but never signed in.

#include <cstdint>

int32_t sceNpGetState(int32_t user, int32_t* state);
int32_t np_signed_out();
int32_t np_next_handle();
int32_t sceNpGetAccountIdA(int32_t user, uint64_t* account);
