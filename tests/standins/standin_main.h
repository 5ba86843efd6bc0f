#pragma once

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "received_record.h"

// The common part of the stand-in programs: record what was received, beside the
// executable, and tell how long to stay up.
namespace standins {

inline std::wstring OwnFolder() {
  wchar_t path[MAX_PATH] = {};
  const std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  return self.substr(0, self.find_last_of(L'\\'));
}

inline std::wstring EnvironmentBlockText() {
  const wchar_t* block = GetEnvironmentStringsW();
  const wchar_t* end = block;
  while (*end != L'\0') end += wcslen(end) + 1;
  std::wstring text(block, end + 1);
  if (text.size() == 1) text.push_back(L'\0');
  FreeEnvironmentStringsW(const_cast<wchar_t*>(block));
  return text;
}

inline ReceivedRecord WhatWasReceived() {
  ReceivedRecord record;
  record.processId = GetCurrentProcessId();
  record.commandLine = GetCommandLineW();
  wchar_t folder[MAX_PATH] = {};
  record.currentFolder.assign(folder, GetCurrentDirectoryW(MAX_PATH, folder));
  record.environmentBlock = EnvironmentBlockText();
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(record.commandLine.c_str(), &count);
  for (int i = 0; i < count; ++i) record.arguments.emplace_back(arguments[i]);
  LocalFree(arguments);
  return record;
}

// Writes the record into `folder` (beside the executable when empty) through a temporary
// file, so a reader sees all of it or nothing.
inline bool WriteRecord(const ReceivedRecord& record, std::wstring folder = L"") {
  if (folder.empty()) folder = OwnFolder();
  const std::wstring target = folder + L"\\" + kReceivedFileName;
  const std::wstring temporary = target + L".tmp";
  const std::string bytes = SerializeRecord(record);
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  CloseHandle(file);
  return ok && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Milliseconds from "lifetime-ms.txt" beside the executable; 0 when there is none.
inline DWORD Lifetime() {
  std::ifstream in(std::filesystem::path(OwnFolder() + L"\\" + kLifetimeFileName));
  unsigned long milliseconds = 0;
  in >> milliseconds;
  return static_cast<DWORD>(milliseconds);
}

}  // namespace standins
