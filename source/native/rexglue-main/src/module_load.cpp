// The main module's load: after the C run-time has built the static objects of every
// hook file, the loader's attach runs their load steps (the thread starts).

#include <windows.h>

#include "toolkit/hook_toolkit.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) qz7::RunLoadSteps();
  return TRUE;
}
