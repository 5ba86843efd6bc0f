#pragma once

#include <windows.h>

#include <string>

// The Windows calls of the pages that tests replace: the key state, the foreground
// window, the open-file dialog and ShellExecuteW. Used on the UI thread only.
struct DesktopCalls {
  // The key is down now (the high bit of GetAsyncKeyState).
  bool (*isKeyDown)(int virtualKey);
  HWND (*foregroundWindow)();
  // As ChooseFileToOpen (file_dialog.h).
  bool (*chooseFileToOpen)(const wchar_t* filter, const wchar_t* title, const std::wstring& initial,
                           std::wstring& chosen);
  // ShellExecuteW without owner window or working folder, shown normally; `parameters`
  // may be null. False when it failed (no program for the file, for one).
  bool (*shellExecute)(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters);
};

// The real calls unless a test has put its own in place.
DesktopCalls& Desktop();
