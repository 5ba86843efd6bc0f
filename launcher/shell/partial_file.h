#pragma once

#include <windows.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Files of the installation replaced without ever writing through a name: a link under
// an installed or temporary name is replaced, never followed. (Wine deletes or moves
// the file a link names when the link is deleted or moved; renaming a file over the
// link is what removes the link itself.)

// Appended to a target's name while its new content is written.
inline constexpr wchar_t kPartialSuffix[] = L".qz7tmp";
// Appended pieces of at least a copy step are written as they come; smaller ones are
// gathered into writes of up to kGatheredBytes.
inline constexpr size_t kCopyStep = 0x20000;
inline constexpr size_t kGatheredBytes = 256 * 4096;

// What a replace or removal does with a read-only item: keeps it, as Windows keeps it
// (a user's file), or replaces it all the same (the install's own files).
enum class ReadOnlyItem { Keep, Replace };

// Removes the file, file link or empty folder at `path` itself; true when nothing is
// left there. A folder link or a folder with content is kept (false).
bool RemoveItem(const std::wstring& path, ReadOnlyItem readOnly = ReadOnlyItem::Keep);

// Whether `name` is one the install's own writes leave behind when they are cut off:
// a temporary name ("HD.sb.qz7tmp") or the scratch name of a replace
// ("HD.sb.qz7tmp.1234-0", a process id and a count).
bool IsPartialLeftoverName(std::wstring_view name);

// Removes every file or file link directly in `folder` whose name the install's own
// writes leave behind (read-only ones too); folders are left to PartialFile. The paths
// of those that cannot be removed (held by another program, say), which stay.
std::vector<std::wstring> RemovePartialLeftovers(const std::wstring& folder);

// A target's new content, written under its temporary name in the target's own folder
// and moved over the target once complete: the target's name only ever holds a
// complete file. A leftover of any kind under the temporary name is removed first.
// Gathered bytes are written by Flush. Not shared; removed again unless it was moved.
class PartialFile {
 public:
  explicit PartialFile(const std::wstring& target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Not valid because a leftover under the temporary name could not be removed.
  bool leftoverKept() const { return leftoverKept_; }
  const std::wstring& path() const { return path_; }

  bool Append(std::span<const std::byte> bytes);
  bool Flush();
  // Flush, and the file's data written through to the disk.
  bool FlushToDisk();
  // Moves the flushed file over the target, renaming it through its own handle (under
  // Wine a quarter of the cost of a move by name). A read-only target is kept unless
  // `readOnly` says to replace it.
  bool MoveOverTarget(ReadOnlyItem readOnly = ReadOnlyItem::Keep);
  // The handle of the moved file, which the caller closes from now on; invalid before
  // the move.
  HANDLE ReleaseMoved();

 private:
  bool Write(std::span<const std::byte> bytes);

  std::wstring target_;
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::vector<std::byte> pending_;
  bool moved_ = false;
  bool leftoverKept_ = false;
};
