/*
 * Reads two small records from INI files through the Windows profile-string functions and writes
 * them back as whole text. Each load first turns its path into a full one with ProfileFilePath and
 * stops when that fails or nothing exists there, so defaults apply only to keys absent from an
 * existing file. Saves go around the profile functions and hand the formatted text to
 * WriteFileAtomically.
 */
#include "partner_files.h"

#include <windows.h>

#include <algorithm>

#include "path_limits.h"
#include "settings_files.h"

// Paths reach the profile functions in full: they look for a bare or relative name in
// the Windows folder.

namespace {

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A missing key reads as "0" through the default argument. The buffer holds 31 units and the
// ending zero, so a longer value reaches ParseUnsignedDecimal cut to 31.
uint32_t ReadUnsigned(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
  wchar_t buffer[32] = {};
  const DWORD length = GetPrivateProfileStringW(section, key, L"0", buffer, 32, file.c_str());
  return ParseUnsignedDecimal(WideToUtf8(std::wstring_view(buffer, length)));
}

}  // namespace

std::optional<std::wstring> ProfileFilePath(const std::wstring& path) {
  std::optional<std::wstring> full = FullPath(path);
  // size() leaves out the ending zero: 259 units pass and exactly fill a MAX_PATH buffer of 260,
  // while 260 units give none.
  if (full && full->size() > kLongestCallPath) return std::nullopt;
  return full;
}

bool LoadPartnerEquipment(PartnerEquipment& equipment, const std::wstring& path) {
  const std::optional<std::wstring> file = ProfileFilePath(path);
  // The profile functions return their defaults for a missing file too; without this test an
  // absent file would load as zeros and count as success.
  if (!file || !FileExists(*file)) return false;
  equipment.mask = ReadUnsigned(*file, L"equipment", L"mask");
  equipment.outfit = ReadUnsigned(*file, L"equipment", L"outfit");
  equipment.tattoo = ReadUnsigned(*file, L"equipment", L"tattoo");
  return true;
}

bool SavePartnerEquipment(const PartnerEquipment& equipment, const std::wstring& path) {
  return WriteFileAtomically(path, FormatPartnerEquipment(equipment));
}

bool LoadPartnerActiveState(PartnerActiveState& state, const std::wstring& path) {
  const std::optional<std::wstring> file = ProfileFilePath(path);
  if (!file || !FileExists(*file)) return false;
  // Any number other than 0 counts as true; a missing key gives the default 0, so false.
  state.active = GetPrivateProfileIntW(L"state", L"active", 0, file->c_str()) != 0;
  state.bravo = GetPrivateProfileIntW(L"state", L"bravo", 0, file->c_str()) != 0;
  return true;
}

bool SavePartnerActiveState(const PartnerActiveState& state, const std::wstring& path) {
  return WriteFileAtomically(path, FormatPartnerActiveState(state));
}

bool HoldsProfileSection(const std::wstring& path, std::wstring_view section) {
  const std::optional<std::wstring> file = ProfileFilePath(path);
  if (!file) return false;
  std::wstring names(4096, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(names.size());
    const DWORD length = GetPrivateProfileSectionNamesW(names.data(), size, file->c_str());
    // A list cut to fit the buffer comes back as its size less two.
    if (length + 2 < size) {
      names.resize(length);
      break;
    }
    // The buffer doubles from 4096 to 8192 units and so on. At 4096 a returned length of 4094
    // counts as cut, so a list of just that length costs one more round.
    names.assign(names.size() * 2, L'\0');
  }
  // The names, each ended by a zero unit.
  for (size_t start = 0; start < names.size();) {
    // When no zero follows the last name, find gives npos and min ends the name at the end of the
    // text. An empty list skips the loop.
    const size_t end = std::min(names.find(L'\0', start), names.size());
    const std::wstring_view name = std::wstring_view(names).substr(start, end - start);
    if (CompareStringOrdinal(name.data(), static_cast<int>(name.size()), section.data(),
                             static_cast<int>(section.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
    start = end + 1;
  }
  return false;
}
