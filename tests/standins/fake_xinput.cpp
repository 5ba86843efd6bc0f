// Stand-in of the system's XInput library, placed beside the interface tests: controller
// 2 (user index 1) is connected, the others are not.
#include <windows.h>

#include <xinput.h>

extern "C" __declspec(dllexport) DWORD WINAPI XInputGetState(DWORD userIndex, XINPUT_STATE* state) {
  if (userIndex != 1) return ERROR_DEVICE_NOT_CONNECTED;
  ZeroMemory(state, sizeof *state);
  return ERROR_SUCCESS;
}
