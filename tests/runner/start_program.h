#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

// CreateProcessW with this process's standard handles for the recorder's test programs,
// made again (a second apart, at most four tries) while it fails inside Wine with error
// 1359, the new process having died before Wine had started it, as a loaded machine has
// it now and then; each new try is said on standard error. False with the last error
// when no try started it.
inline bool StartProgram(const wchar_t* name, std::wstring command_line, DWORD flags, PROCESS_INFORMATION& started) {
  constexpr int kTries = 4;
  for (int tries = 1;; ++tries) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                       &started)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || tries == kTries) return false;
    std::fwprintf(stderr, L"%ls could not be started (error %lu); starting it again (try %d of %d)\n", name, error,
                  tries + 1, kTries);
    Sleep(1000);
  }
}
