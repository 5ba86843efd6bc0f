#pragma once

#include <cstddef>
#include <string>

// How long a path the system's calls take. Windows holds a program without a long-path
// manifest (as this one) to MAX_PATH: a path of at most 259 units, a folder to be made
// of at most 247 (room for an 8.3 name). Under Wine the file calls take longer paths,
// up to the Unix path's PATH_MAX of 4096 bytes; its CreateProcessW and profile-string
// functions keep to MAX_PATH there too.

// The longest path of a program to start, or of a profile file.
inline constexpr size_t kLongestCallPath = 259;
// The longest working folder of a program to start (room for a trailing backslash).
inline constexpr size_t kLongestWorkingFolder = 258;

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
