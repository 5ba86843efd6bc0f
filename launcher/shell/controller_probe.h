#pragma once

#include <windows.h>

#include <xinput.h>

// Whether Xbox controllers are connected, through the XInput library of the system,
// loaded at run time.

using XInputGetStateCall = DWORD(WINAPI*)(DWORD userIndex, XINPUT_STATE* state);

// XInputGetState of "xinput1_4.dll", else of "xinput9_1_0.dll"; null when neither
// loads. The library stays loaded.
XInputGetStateCall ProbeXInputController();

// The state query of controller `userIndex` (0 to 3) succeeds.
bool IsControllerConnected(XInputGetStateCall getState, DWORD userIndex);
