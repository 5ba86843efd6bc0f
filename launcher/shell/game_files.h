#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "../formats/xdvdfs.h"

// Installation of the game data: the disc's files into game\disc, the content
// package's files into game\hd, and the test whether that data is complete.

// Called with bytes done, bytes total and the file being written; false cancels.
using InstallProgressCallback =
    std::function<bool(const uint64_t& done, const uint64_t& total, const std::wstring& name)>;

// Extracts every disc file (but the system update and the content folder) and every
// package file. Files already present with their listed size are kept. On failure the
// German message (or "cancelled") replaces `error` and false is returned.
bool ExtractGameFiles(const std::wstring& imagePath, const IsoVolume& volume, const std::wstring& discFolder,
                      const std::wstring& hdFolder, const InstallProgressCallback& progress, std::wstring& error);

// folder + "\" + the path with every '/' turned into '\'.
std::wstring LocalPathForIsoFile(const std::wstring& folder, std::string_view relativePath);

// Creates every folder above the file named by `path` (backslashes from index 3 on).
bool CreateDirectories(const std::wstring& path);

// Whether the two executables (of their exact sizes), the table of contents and the
// package's manifest and bundle are present.
bool IsGameInstalled(const std::wstring& discFolder, const std::wstring& hdFolder);
