#pragma once

#include <string>

#include "../formats/native_mouse.h"

// config\native-mouse.json, shared by the launcher and the game host.

// Takes the members present with the right type; false (settings unchanged) when the
// file can't be read or parsed.
bool LoadNativeMouseJson(NativeMouseSettings& settings, const std::wstring& path);
// Re-reads the file, sets the five members (clamped) and keeps every other member.
bool SaveNativeMouseJson(const NativeMouseSettings& settings, const std::wstring& path);
