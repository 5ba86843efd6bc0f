#include "run_files.h"

#include <algorithm>

namespace {

constexpr unsigned kRunFileNumbers = 100;

// Empties the file at `path` while no other program holds it for writing, then holds it
// for appending; a sharing violation when another program holds it, or takes it between
// the two opens.
HANDLE CreateHeldRunFile(const std::wstring& path) {
  const HANDLE alone = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (alone == INVALID_HANDLE_VALUE) return alone;
  CloseHandle(alone);
  return AppendToRunFile(path);
}

}  // namespace

std::wstring NumberedRunFilePath(const std::wstring& path, unsigned number) {
  if (number <= 1) return path;
  const size_t name = path.find_last_of(L"\\/") + 1;
  const size_t dot = std::min(path.find(L'.', name), path.size());
  return path.substr(0, dot) + L"-" + std::to_wstring(number) + path.substr(dot);
}

HANDLE CreateRunFile(std::wstring& path) {
  const std::wstring requested = path;
  for (unsigned number = 1; number <= kRunFileNumbers; ++number) {
    path = NumberedRunFilePath(requested, number);
    const HANDLE file = CreateHeldRunFile(path);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) return file;
  }
  return INVALID_HANDLE_VALUE;
}

HANDLE AppendToRunFile(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
