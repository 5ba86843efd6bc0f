#include "profiles_file.h"

#include <windows.h>

#include <bcrypt.h>

#include "settings_files.h"

bool LoadProfilesIni(std::vector<PlayerProfile>& profiles, const std::wstring& path) {
  std::string text;
  if (!ReadTextFile(path, text)) return false;
  profiles = ParseProfilesText(text);
  return true;
}

bool SaveProfilesIni(const std::vector<PlayerProfile>& profiles, const std::wstring& path) {
  return WriteFileAtomically(path, FormatProfilesText(profiles));
}

bool SystemRandom64(uint64_t& random) {
  uint64_t value = 0;
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return false;
  random = value;
  return true;
}

PlayerProfile* CreateProfile(std::vector<PlayerProfile>& profiles, std::string_view wantedName) {
  return CreateProfile(profiles, wantedName, SystemRandom64);
}
