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
// What identifies an installation and its user across starts: the folder `root`
// (letter case aside) and the user account `account`.
std::string InstallationSeed(const std::wstring& root, std::wstring_view account);
// The running user's account: its security identifier, else its name.
std::wstring CurrentAccount();
// The numbers of a profile drawn where none can be stored: the same at every start of
// the installation in `root` for the running user.
ProfileRandomSource InstallationProfileSource(const std::wstring& root);
// CreateProfile with the system random generator.
PlayerProfile* CreateProfile(std::vector<PlayerProfile>& profiles, std::string_view wantedName);
