#include "thumbnails.h"

#include <windows.h>

#include <algorithm>
#include <climits>

#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

// Closes a Win32 file handle when it leaves scope.
class ReadHandle {
 public:
  explicit ReadHandle(const std::wstring& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ReadHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::wstring ThumbnailPath(const std::wstring& folder, uint32_t id) {
  return folder + L"\\" + std::to_wstring(id) + L".png";
}

bool ReadFileBytes(const std::wstring& path, std::vector<uint8_t>& bytes) {
  ReadHandle file(path);
  if (!file.valid()) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) > SIZE_MAX) return false;
  std::vector<uint8_t> content(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(file.get(), content.data() + done, chunk, &read, nullptr) || read == 0) return false;
    done += read;
  }
  bytes = std::move(content);
  return true;
}

bool LoadThumbnailPng(const std::wstring& path, int& width, int& height, std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> file;
  if (!ReadFileBytes(path, file) || file.empty() || file.size() > INT_MAX) return false;
  int w = 0, h = 0, channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 4);
  if (!decoded) return false;
  pixels.assign(decoded, decoded + size_t{static_cast<unsigned>(w)} * static_cast<unsigned>(h) * 4);
  stbi_image_free(decoded);
  width = w;
  height = h;
  return true;
}

bool LoadThumbnailPng(const std::wstring& folder, uint32_t id, int& width, int& height,
                      std::vector<uint8_t>& pixels) {
  return LoadThumbnailPng(ThumbnailPath(folder, id), width, height, pixels);
}
