/*
 * Reads files at given offsets, moving the file pointer before each read. The class owns its
 * handle and closes it on destruction unless Release has taken it away.
 */
#include "win32_file_source.h"

#include <algorithm>

bool ReadFileAt(HANDLE file, uint64_t offset, void* dst, DWORD size, DWORD& got) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  // Cleared first, since a failed seek skips ReadFile.
  got = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, dst, size, &got, nullptr);
}

Win32FileSource::Win32FileSource(const std::wstring& path, DWORD flags)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr)) {}

Win32FileSource::~Win32FileSource() {
  if (IsOpen()) CloseHandle(handle_);
}

HANDLE Win32FileSource::Release() {
  const HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return handle;
}

bool Win32FileSource::Size(uint64_t& size) const {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(handle_, &value)) return false;
  size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool Win32FileSource::ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) {
  read = 0;
  while (read < dst.size()) {
    // ReadFile counts in a DWORD, so large requests go in steps of at most 1 GiB: 2.5 GiB takes
    // three.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(dst.size() - read, 1u << 30));
    DWORD got = 0;
    if (!ReadFileAt(handle_, offset + read, dst.data() + read, chunk, got)) return false;
    // The end of the file still returns true, with read below dst.size(), so callers compare the
    // count.
    if (got == 0) break;
    read += got;
  }
  return true;
}
