#pragma once

#include <string>

#include "../formats/xdvdfs.h"

// Opens the disc image, finds its XDVDFS volume and lists every file. On failure the
// German message is set in `error` and false returned.
bool OpenIsoVolume(const std::wstring& imagePath, IsoVolume& volume, std::wstring& error);
