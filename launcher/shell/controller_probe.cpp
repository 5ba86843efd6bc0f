/*
 * Looks up the controller query at run time, so the launcher also starts on a system without
 * either library.
 */
#include "controller_probe.h"

XInputGetStateCall ProbeXInputController() {
  HMODULE library = LoadLibraryW(L"xinput1_4.dll");
  if (library == nullptr) library = LoadLibraryW(L"xinput9_1_0.dll");
  if (library == nullptr) return nullptr;
  return reinterpret_cast<XInputGetStateCall>(reinterpret_cast<void (*)()>(GetProcAddress(library, "XInputGetState")));
}

bool IsControllerConnected(XInputGetStateCall getState, DWORD userIndex) {
  XINPUT_STATE state = {};
  // A null `getState` counts as not connected.
  return getState != nullptr && getState(userIndex, &state) == ERROR_SUCCESS;
}
