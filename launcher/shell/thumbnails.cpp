/*
 * Builds thumbnail paths, reads files into byte vectors and turns PNG bytes into RGBA pixels.
 * Decoding goes from path to bytes to stb_image, and the caller's variables are written after the
 * last check has passed. The size test takes a shorter way and parses the header without decoding
 * the picture.
 */
#include "thumbnails.h"

#include <array>
#include <climits>
#include <span>

#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "../formats/png_writer.h"
#include "../formats/texture.h"
#include "settings_files.h"
#include "win32_file_source.h"

std::wstring ThumbnailPath(const std::wstring& folder, uint32_t id) {
  return folder + L"\\" + std::to_wstring(id) + L".png";
}

bool ReadFileBytes(const std::wstring& path, std::vector<uint8_t>& bytes) {
  std::string content;
  if (!ReadTextFile(path, content)) return false;
  bytes.assign(content.begin(), content.end());
  return true;
}

bool ReadFileBytes(const std::wstring& path, uint64_t limit, std::vector<uint8_t>& bytes) {
  Win32FileSource file(path, FILE_FLAG_SEQUENTIAL_SCAN);
  uint64_t size = 0;
  if (!file.IsOpen() || !file.Size(size) || size > limit) return false;
  // The limit is checked before this allocation. Reading into a local buffer keeps the caller's
  // bytes as they were when the read fails or comes up short.
  std::vector<uint8_t> content(static_cast<size_t>(size));
  size_t read = 0;
  if (!file.ReadAt(0, std::as_writable_bytes(std::span(content)), read) || read != content.size()) return false;
  bytes = std::move(content);
  return true;
}

bool LoadThumbnailPng(const std::wstring& path, int& width, int& height, std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> file;
  // stb_image takes the length as an int, hence the INT_MAX bound.
  if (!ReadFileBytes(path, file) || file.empty() || file.size() > INT_MAX) return false;
  int w = 0, h = 0, channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 4);
  if (!decoded) return false;
  // The 4 passed above makes stb_image return four channels whatever the file holds. Widening w to
  // size_t first keeps the product out of int arithmetic: 320 x 180 gives 230,400 bytes.
  pixels.assign(decoded, decoded + size_t{static_cast<unsigned>(w)} * static_cast<unsigned>(h) * 4);
  stbi_image_free(decoded);
  width = w;
  height = h;
  return true;
}

bool HasThumbnailSize(const std::wstring& path) {
  Win32FileSource file(path);
  std::array<uint8_t, kPngSizeHeaderBytes> header{};
  uint32_t width = 0, height = 0;
  return file.IsOpen() && file.ReadExact(0, std::as_writable_bytes(std::span(header))) &&
         ReadPngSize(header, width, height) && width <= kTextureMaxDimension && height <= kTextureMaxDimension;
}

bool LoadThumbnailPng(const std::wstring& folder, uint32_t id, int& width, int& height,
                      std::vector<uint8_t>& pixels) {
  return LoadThumbnailPng(ThumbnailPath(folder, id), width, height, pixels);
}
