#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../formats/xdvdfs.h"
#include "background_flush.h"
#include "version_check.h"

// Installation of the game data: the disc's files into game\disc, the content
// package's files into game\hd, and the test whether that data is complete.

// Called with bytes done, bytes total and the file being written; false cancels.
using InstallProgressCallback =
    std::function<bool(const uint64_t& done, const uint64_t& total, const std::wstring& name)>;

enum class ExtractOutcome {
  Extracted,
  Failed,        // `error` says why ("cancelled" for a cancel)
  OtherRelease,  // the image's executables are not the release's; `error` holds the check's text
};

// Extracts every disc file (but the system update and the content folder) and every
// package file. A target already present with its listed size is compared with the
// image and kept only when it holds the image's bytes; otherwise it is written under a
// temporary name in its folder and moved over its name once complete. Package files
// are read as far as the package's hash tree vouches for them, and a target replaced
// only when all of its blocks matched. The two executables are hashed as they are
// installed and Default.xex, written last, is completed only when both digests are the
// release's; otherwise both executables are removed. The mark of a complete
// installation (InstallMarkPath) is removed before the first byte is written and when
// the copy stops for anything but a cancel, and written once every file is in place and,
// written or kept, on the disk (through `flush`; FlushFileBuffers when empty).
// On failure the German message (or "cancelled") replaces `error`. `keptLeftovers` is
// set to the leftovers of cut-off writes that could not be removed and were left in place.
ExtractOutcome ExtractGameFiles(const std::wstring& imagePath, const IsoVolume& volume,
                                const std::wstring& discFolder, const std::wstring& hdFolder,
                                const ReleaseIdentity& release, const InstallProgressCallback& progress,
                                std::wstring& error, std::vector<std::wstring>* keptLeftovers = nullptr,
                                FileFlush flush = {});

// folder + "\" + the path with every '/' turned into '\'.
std::wstring LocalPathForIsoFile(const std::wstring& folder, std::string_view relativePath);

// Creates every folder above the file named by `path` (backslashes from index 3 on).
bool CreateDirectories(const std::wstring& path);

// The mark that the last install completed, beside the disc folder.
std::wstring InstallMarkPath(const std::wstring& discFolder);

// Why the game is not installed: the first of the two executables (of their exact
// sizes), the table of contents, the package's manifest and bundle and the install's
// mark that is missing, as a German message; empty when all are there.
std::wstring InstalledStateProblem(const std::wstring& discFolder, const std::wstring& hdFolder);
bool IsGameInstalled(const std::wstring& discFolder, const std::wstring& hdFolder);
