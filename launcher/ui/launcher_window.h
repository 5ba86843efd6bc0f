#pragma once

#include <windows.h>

// The launcher program: one instance per user, its window, the Direct3D 11 device, the
// Dear ImGui context and the message and render loop.

// 0 on a normal exit and when another launcher already runs; 1 when Direct3D 11 cannot
// be initialised. `commandLine` may be null.
int LauncherMain(HINSTANCE instance, HINSTANCE previous, const wchar_t* commandLine, int showCommand);

LRESULT CALLBACK LauncherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
