#pragma once

#include <windows.h>

#include <string>

#include "settings_files.h"

// The bug-report archive: the logs and config folders packed into a ZIP file in the root
// folder by the system's archive tool (tar.exe).

// "qz7-bugreport-%04u%02u%02u-%02u%02u.zip" of the local time.
std::wstring BugReportArchiveName(const SYSTEMTIME& time);

// "<system folder>\tar.exe" -a -c -f "<archive>" -C "<root>" logs config
std::wstring BugReportCommandLine(const std::wstring& systemFolder, const std::wstring& archivePath,
                                  const std::wstring& root);

inline constexpr DWORD kArchiveToolWaitMs = 60000;

// Packs the two folders (creating the logs folder first) and waits for the tool at most
// `waitMs`; a tool still running then is left running. `archivePath` receives the
// archive's path. True only when the tool ended with exit code 0 within the wait and the
// archive exists.
bool PackBugReport(const FolderLayout& layout, std::wstring& archivePath, DWORD waitMs = kArchiveToolWaitMs);
