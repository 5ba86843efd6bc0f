#pragma once

#include <windows.h>

#include <string>

// The program's full path as a search from this process finds it (a Unix path becomes
// its drive path, as Wine's loader gives it); the name itself when no file is found.
inline std::wstring FindProgram(const wchar_t* name) {
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = SearchPathW(nullptr, name, L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return name;
    if (length < found.size()) {
      found.resize(length);
      return found;
    }
    found.resize(length);
  }
}
