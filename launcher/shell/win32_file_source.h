#pragma once

#include <windows.h>

#include <string>

#include "../formats/byte_source.h"

// One ReadFile call at `offset` (the file pointer moves there first: a read through an
// OVERLAPPED position costs Wine two server round trips); `got` may be short at the
// end of the file. Not for a handle read from two threads at once.
bool ReadFileAt(HANDLE file, uint64_t offset, void* dst, DWORD size, DWORD& got);

// A read-only image file opened with shared read access; positioned reads. `flags`
// are the open's attributes and hints (e.g. FILE_FLAG_SEQUENTIAL_SCAN).
class Win32FileSource final : public ByteSource {
 public:
  explicit Win32FileSource(const std::wstring& path, DWORD flags = FILE_ATTRIBUTE_NORMAL);
  // Takes over a handle opened for reading (INVALID_HANDLE_VALUE: not open).
  explicit Win32FileSource(HANDLE handle) : handle_(handle) {}
  ~Win32FileSource() override;
  Win32FileSource(const Win32FileSource&) = delete;
  Win32FileSource& operator=(const Win32FileSource&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  // Hands the handle to the caller, who closes it; the source is not open after.
  HANDLE Release();
  // File size in bytes, or false.
  bool Size(uint64_t& size) const;
  bool ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) override;

 private:
  HANDLE handle_;
};
