#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Gear thumbnails in game\icons: one PNG per catalogue item, named by its decimal id.
// Shared by the launcher and the game host.

// folder + "\" + decimal id + ".png".
std::wstring ThumbnailPath(const std::wstring& folder, uint32_t id);

// Reads the whole file as raw bytes, sharing it with readers and writers. On failure
// `bytes` is left unchanged and false returned.
bool ReadFileBytes(const std::wstring& path, std::vector<uint8_t>& bytes);
// The same for a file of at most `limit` bytes: a larger one is refused before it is read.
bool ReadFileBytes(const std::wstring& path, uint64_t limit, std::vector<uint8_t>& bytes);

// Reads and decodes a PNG file to 8-bit RGBA (width * height * 4 bytes, rows top to
// bottom). On failure nothing is changed and false returned.
bool LoadThumbnailPng(const std::wstring& path, int& width, int& height, std::vector<uint8_t>& pixels);
// Whether the file begins as a PNG picture no side of which is longer than the
// launcher's preview extraction ever writes (kTextureMaxDimension); reads only its
// header.
bool HasThumbnailSize(const std::wstring& path);
// The thumbnail of `id` in the icon folder.
bool LoadThumbnailPng(const std::wstring& folder, uint32_t id, int& width, int& height,
                      std::vector<uint8_t>& pixels);
