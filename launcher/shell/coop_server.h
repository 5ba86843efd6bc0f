#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "launcher_settings.h"
#include "settings_files.h"

// Network co-op on the hosting machine: its own addresses, and the co-op lobby server
// (server\python\python.exe running server\qz7-wicket-server.py, TCP port 42124).

// The machine's IPv4 addresses of adapters that are up, without loop-back and
// link-local ones, in the platform's order; empty on any failure.
std::vector<std::string> ListLocalIpv4Addresses();

inline constexpr DWORD kCoopServerCheckDelayMs = 1500;

// The message of a server that cannot be started from this installation because its
// interpreter's path is longer than CreateProcessW takes; empty when it fits.
std::wstring CoopServerPathProblem(const FolderLayout& layout);

// Starts the lobby server for one launch (its log named after `runStamp`) and checks
// that it still runs `checkDelayMs` later. True with the live process in
// `serverProcess`; false with the German message in `error` and no handle left open.
bool StartCoopServer(const FolderLayout& layout, const LauncherSettings& settings, const std::wstring& runStamp,
                     HANDLE& serverProcess, std::wstring& error, DWORD checkDelayMs = kCoopServerCheckDelayMs);
