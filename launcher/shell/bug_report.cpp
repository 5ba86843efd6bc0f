/*
 * Packs the logs and config folders by running the system's tar.exe without a window and waiting
 * for it. PackBugReport names the archive, builds the command line and then checks both the tool's
 * result and the file.
 */
#include "bug_report.h"

#include <cwchar>
#include <vector>

namespace {

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // For a buffer that is too small the call returns the size needed, so such a length gives an
  // empty string.
  return std::wstring(folder, length < MAX_PATH ? length : 0);
}

// Runs the command line without a window and waits; true when it ended with exit code 0.
bool RunArchiveTool(const std::wstring& commandLine, DWORD waitMs) {
  // CreateProcessW may write into the command line, so it gets a mutable, terminated copy.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  DWORD exitCode = 1;
  const bool ended = WaitForSingleObject(process.hProcess, waitMs) == WAIT_OBJECT_0;
  const bool succeeded = ended && GetExitCodeProcess(process.hProcess, &exitCode) && exitCode == 0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return succeeded;
}

}  // namespace

std::wstring BugReportArchiveName(const SYSTEMTIME& time) {
  wchar_t name[64];
  // The name is exact to the minute, so two reports within one minute share a path.
  std::swprintf(name, 64, L"qz7-bugreport-%04u%02u%02u-%02u%02u.zip", time.wYear, time.wMonth, time.wDay, time.wHour,
                time.wMinute);
  return name;
}

std::wstring BugReportCommandLine(const std::wstring& systemFolder, const std::wstring& archivePath,
                                  const std::wstring& root) {
  // `-a` picks the ZIP format from the archive's suffix; `-C` keeps the stored paths relative to
  // the root.
  return Quoted(systemFolder + L"\\tar.exe") + L" -a -c -f " + Quoted(archivePath) + L" -C " + Quoted(root) +
         L" logs config";
}

bool PackBugReport(const FolderLayout& layout, std::wstring& archivePath, DWORD waitMs) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  archivePath = layout.root + L"\\" + BugReportArchiveName(now);
  // tar reports an error when a folder it is told to pack is missing.
  CreateDirectoryW(layout.logs.c_str(), nullptr);
  const bool toolSucceeded = RunArchiveTool(BugReportCommandLine(SystemFolder(), archivePath, layout.root), waitMs);
  return toolSucceeded && GetFileAttributesW(archivePath.c_str()) != INVALID_FILE_ATTRIBUTES;
}
