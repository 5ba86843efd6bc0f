// Stand-in of the system's archive tool, placed as tar.exe in the test prefix's system
// folder: records what it received into QZ7_TEST_TAR_RECORD_DIR, then acts as
// QZ7_TEST_TAR_MODE says:
//   write    writes a small archive at the path after -f and ends with 0 (the default)
//   fail     writes nothing and ends with 2
//   partial  writes part of an archive and ends with 1
//   hang     writes part of an archive, then stays up 5 s and ends with 0
#include <string>

#include "standin_main.h"

namespace {

std::wstring Variable(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  return length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

std::wstring ArchivePath(const standins::ReceivedRecord& record) {
  for (size_t i = 0; i + 1 < record.arguments.size(); ++i) {
    if (record.arguments[i] == L"-f") return record.arguments[i + 1];
  }
  return L"";
}

bool WriteArchive(const std::wstring& path, const char* bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main() {
  const standins::ReceivedRecord record = standins::WhatWasReceived();
  if (!standins::WriteRecord(record, Variable(L"QZ7_TEST_TAR_RECORD_DIR"))) return 3;
  const std::wstring mode = Variable(L"QZ7_TEST_TAR_MODE");
  const std::wstring archive = ArchivePath(record);
  if (mode == L"fail") return 2;
  if (mode == L"partial") return WriteArchive(archive, "PK\x03\x04") ? 1 : 3;
  if (mode == L"hang") {
    WriteArchive(archive, "PK\x03\x04");
    Sleep(5000);
    return 0;
  }
  return WriteArchive(archive, "PK\x05\x06 archive of logs and config") ? 0 : 3;
}
