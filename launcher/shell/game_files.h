#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "../formats/xdvdfs.h"
#include "version_check.h"

// Installation of the game data: the disc's files into game\disc, the content
// package's files into game\hd, and the test whether that data is complete.

// Called with bytes done, bytes total and the file being written; false cancels.
using InstallProgressCallback =
    std::function<bool(const uint64_t& done, const uint64_t& total, const std::wstring& name)>;

// What becomes of a target that is already present with its listed size.
enum class PresentFiles {
  KeepRightSized,  // resuming an install: kept unread
  CompareContent,  // setting up again: compared with the image, written on from the first difference
};

enum class ExtractOutcome {
  Extracted,
  Failed,        // `error` says why ("cancelled" for a cancel)
  OtherRelease,  // the image's executables are not the release's; `error` holds the check's text
};

// Extracts every disc file (but the system update and the content folder) and every
// package file. Each target is written under a temporary name in its folder and moved
// over its name once complete; a package file only when every block read for it matched
// the package's block hashes. The two executables are hashed as they are installed and
// Default.xex, written last, is completed only when both digests are the release's;
// otherwise both executables are removed. On failure the German message (or "cancelled")
// replaces `error`.
ExtractOutcome ExtractGameFiles(const std::wstring& imagePath, const IsoVolume& volume,
                                const std::wstring& discFolder, const std::wstring& hdFolder,
                                const ReleaseIdentity& release, PresentFiles present,
                                const InstallProgressCallback& progress, std::wstring& error);

// folder + "\" + the path with every '/' turned into '\'.
std::wstring LocalPathForIsoFile(const std::wstring& folder, std::string_view relativePath);

// Creates every folder above the file named by `path` (backslashes from index 3 on).
bool CreateDirectories(const std::wstring& path);

// Whether the two executables (of their exact sizes), the table of contents and the
// package's manifest and bundle are present.
bool IsGameInstalled(const std::wstring& discFolder, const std::wstring& hdFolder);
