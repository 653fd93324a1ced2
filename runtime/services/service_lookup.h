#pragma once

// The binder's lookups of the service libraries, by import name (NID#library).
void* lookup_service_natives(const char* import_name);
