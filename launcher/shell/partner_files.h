#pragma once

#include <string>
#include <string_view>

#include "../formats/partner_settings.h"

// config\partner-equipment.ini and config\partner-active.ini, read with the Windows
// profile-string functions (any key order and letter case) and written whole.

// False (record unchanged) when the file does not exist.
bool LoadPartnerEquipment(PartnerEquipment& equipment, const std::wstring& path);
bool SavePartnerEquipment(const PartnerEquipment& equipment, const std::wstring& path);
bool LoadPartnerActiveState(PartnerActiveState& state, const std::wstring& path);
bool SavePartnerActiveState(const PartnerActiveState& state, const std::wstring& path);

// Whether the profile functions find the section (any letter case) in the file, in
// whichever encoding they read it.
bool HoldsProfileSection(const std::wstring& path, std::wstring_view section);
