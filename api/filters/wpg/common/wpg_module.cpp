// SPDX-License-Identifier: MIT
// The module's own entry and its load hook.
#include "filter_records.h"
#include "kernel_services.h"

#if defined(_WIN32)
#include <windows.h>

// Every attach and detach notification is accepted; the filter keeps no state.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

static void* moduleEntryAddress() { return reinterpret_cast<void*>(&DllMain); }
#else
// ELF has no library entry that takes notifications; this function stands in
// for it as the address inside the module that the host registers.
static int32_t moduleEntry() { return 1; }

static void* moduleEntryAddress() { return reinterpret_cast<void*>(&moduleEntry); }
#endif

extern "C" int32_t QM_STDCALL VELT_Load(void) { return KernelRegisterModule(moduleEntryAddress()); }
