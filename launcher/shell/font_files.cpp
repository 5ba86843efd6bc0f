/*
 * Checks by its attributes what a path names before reading it, so a folder or an oversized file
 * is refused unread.
 */
#include "font_files.h"

#include <windows.h>

#include "thumbnails.h"

FontFault ReadFontFile(const std::wstring& path, std::vector<uint8_t>& bytes) {
  WIN32_FILE_ATTRIBUTE_DATA found;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found)) return FontFault::kUnreadable;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FontFault::kFolder;
  const uint64_t size = uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
  if (size > kMaxFontFileBytes) return FontFault::kFileTooLarge;
  // The limit is passed again because the file can grow after the check.
  return ReadFileBytes(path, kMaxFontFileBytes, bytes) ? FontFault::kNone : FontFault::kUnreadable;
}
