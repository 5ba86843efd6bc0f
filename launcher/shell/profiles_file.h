#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../formats/profiles_text.h"

// config\profiles.ini, read and written by the launcher only.

// Replaces `profiles` with the file's profiles; false (list unchanged) when unreadable.
bool LoadProfilesIni(std::vector<PlayerProfile>& profiles, const std::wstring& path);
bool SaveProfilesIni(const std::vector<PlayerProfile>& profiles, const std::wstring& path);

// 8 bytes of the system-preferred random generator; false when it fails.
bool SystemRandom64(uint64_t& random);
// CreateProfile with the system random generator.
PlayerProfile* CreateProfile(std::vector<PlayerProfile>& profiles, std::string_view wantedName);
