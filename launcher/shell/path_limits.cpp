#include "path_limits.h"

#include <windows.h>

#include <cstring>

#include "settings_files.h"

namespace {

constexpr size_t kLongestWindowsFolder = 247;
constexpr ptrdiff_t kLongestUnixPath = 4095;  // PATH_MAX less its NUL

// Wine's kernel32 names the Unix path of a path whose folders exist (all but its last
// part); Windows has no such call.
using UnixFileNameCall = char*(CDECL*)(const wchar_t*);

UnixFileNameCall WineUnixFileName() {
  static const auto call = reinterpret_cast<UnixFileNameCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return call;
}

// The bytes of the Unix path of `path`; -1 when it has none.
ptrdiff_t UnixPathBytes(UnixFileNameCall call, const std::wstring& path) {
  char* unixPath = call(path.c_str());
  if (unixPath == nullptr) return -1;
  const auto bytes = static_cast<ptrdiff_t>(std::strlen(unixPath));
  HeapFree(GetProcessHeap(), 0, unixPath);
  return bytes;
}

ptrdiff_t Utf8Bytes(const std::wstring& path) { return static_cast<ptrdiff_t>(WideToUtf8(path).size()); }

// The folder above `path`, a drive's root with its backslash ("C:\a" gives "C:\");
// empty above a root.
std::wstring FolderAbove(const std::wstring& path) {
  const size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {};
  std::wstring above = path.substr(0, cut == 2 && path[1] == L':' ? 3 : cut);
  return above == path ? std::wstring() : above;
}

}  // namespace

std::wstring PathTooLongMessage(std::wstring_view failure, const std::wstring& path) {
  return std::wstring(failure) + L": Pfad länger als " + std::to_wstring(kLongestCallPath) + L" Zeichen: " + path;
}

FilePathLimit::FilePathLimit(const std::wstring& folder) {
  const UnixFileNameCall call = WineUnixFileName();
  if (call == nullptr) return;
  underWine_ = true;
  // From the nearest folder that exists: below it a path's Unix path is that folder's
  // followed by the rest, each backslash a slash.
  for (std::wstring known = folder; !known.empty(); known = FolderAbove(known)) {
    const ptrdiff_t bytes = UnixPathBytes(call, known);
    if (bytes < 0) continue;
    unixExtra_ = bytes - Utf8Bytes(known);
    return;
  }
}

bool FilePathLimit::TakesFile(const std::wstring& path) const {
  if (!underWine_) return path.size() <= kLongestCallPath;
  return unixExtra_ + Utf8Bytes(path) <= kLongestUnixPath;
}

bool FilePathLimit::TakesFolder(const std::wstring& path) const {
  if (!underWine_) return path.size() <= kLongestWindowsFolder;
  return unixExtra_ + Utf8Bytes(path) <= kLongestUnixPath;
}
