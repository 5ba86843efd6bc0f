#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../formats/partner_settings.h"

// config\partner-equipment.ini and config\partner-active.ini, read with the Windows
// profile-string functions (any key order and letter case) and written whole.

// The full path the profile-string functions take `path` for (relative to the working
// folder); none when it is longer than they take: Windows' then fail, and Wine's read or
// write a file of a name made of leftover memory.
std::optional<std::wstring> ProfileFilePath(const std::wstring& path);

// False (record unchanged) when the file does not exist or its path is too long for the
// profile functions.
bool LoadPartnerEquipment(PartnerEquipment& equipment, const std::wstring& path);
bool SavePartnerEquipment(const PartnerEquipment& equipment, const std::wstring& path);
bool LoadPartnerActiveState(PartnerActiveState& state, const std::wstring& path);
bool SavePartnerActiveState(const PartnerActiveState& state, const std::wstring& path);

// Whether the profile functions find the section (any letter case) in the file, in
// whichever encoding they read it; false for a path too long for them.
bool HoldsProfileSection(const std::wstring& path, std::wstring_view section);
