#pragma once

#include <atomic>
#include <string>

#include "../formats/xdvdfs.h"

// Opens the disc image, finds its XDVDFS volume and lists every file. On failure the
// German message is set in `error` and false returned; a set `cancelRequested` that
// turns true stops the listing with the message "cancelled" and sets `stopped`.
bool OpenIsoVolume(const std::wstring& imagePath, IsoVolume& volume, std::wstring& error,
                   const std::atomic<bool>* cancelRequested = nullptr, bool* stopped = nullptr);
