#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

// How long a path the system's calls take. Windows holds a program without a long-path
// manifest (as this one) to MAX_PATH: a path of at most 259 units, a folder to be made
// of at most 247 (room for an 8.3 name). Under Wine the file calls take longer paths,
// up to the Unix path's PATH_MAX of 4096 bytes; its CreateProcessW and profile-string
// functions keep to MAX_PATH there too.

// The longest path of a program to start, or of a profile file. A program's working
// folder must be shorter still (under Wine one of 259 units breaks the start); the
// launcher's are the programs' own folders, shorter than the programs' paths.
inline constexpr size_t kLongestCallPath = 259;
// The longest installation root whose paths fit those calls: the longest of them is
// config\partner-equipment.ini, read through the profile-string functions (the game
// host bin\qz7_launcher.exe and the co-op server's server\python\python.exe are shorter).
inline constexpr size_t kLongestRootForCalls = kLongestCallPath - (std::size(L"\\config\\partner-equipment.ini") - 1);

// "<failure>: Pfad länger als 259 Zeichen: <path>", the message of a start refused for
// a path longer than kLongestCallPath.
std::wstring PathTooLongMessage(std::wstring_view failure, const std::wstring& path);

// The longest paths the file calls take below one folder.
class FilePathLimit {
 public:
  // For paths below `folder`, which need not exist yet.
  explicit FilePathLimit(const std::wstring& folder);

  // Whether a file of that path can be made and named.
  bool TakesFile(const std::wstring& path) const;
  // Whether a folder of that path can be made.
  bool TakesFolder(const std::wstring& path) const;

 private:
  bool underWine_ = false;
  // Under Wine: how many bytes longer a path's Unix path is than its UTF-8 bytes.
  ptrdiff_t unixExtra_ = 0;
};
