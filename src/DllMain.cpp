// Windows entry routine of zipkit.dll. The library keeps no per-thread state,
// so thread notifications are turned off; nothing here may take the loader
// lock.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
