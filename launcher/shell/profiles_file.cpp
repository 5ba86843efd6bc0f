/*
 * Loads and saves the profile list as one text file and supplies the numbers new profiles are
 * drawn from. SystemRandom64 gives fresh values at each call, while InstallationProfileSource
 * derives its values from a seed made of folder and account. That seed rests on AbsolutePath,
 * UpperCase and CurrentAccount, so a change to the text any of them gives changes the seed.
 */
#include "profiles_file.h"

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <vector>

#include "settings_files.h"

namespace {

// The invariant locale keeps the result independent of the user's language, which a repeatable
// seed needs. Empty text returns early because the call rejects a length of 0; a failed mapping
// gives the text back unchanged.
std::wstring UpperCase(const std::wstring& text) {
  if (text.empty()) return text;
  std::wstring upper(text.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()),
                                   upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (length <= 0) return text;
  upper.resize(static_cast<size_t>(length));
  return upper;
}

std::wstring AccountSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call is expected to fail and only reports the size: the identifier varies in length and
  // lies in the same buffer, behind the TOKEN_USER structure.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      // ConvertSidToStringSidW allocates the string, and LocalFree must release it once it is
      // copied.
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

}  // namespace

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
  // Set only on success, so the caller's value survives a failure.
  random = value;
  return true;
}

std::string InstallationSeed(const std::wstring& root, std::wstring_view account) {
  // A Windows path cannot hold a line feed, so the separator keeps folder and account from running
  // into each other.
  return WideToUtf8(UpperCase(AbsolutePath(root))) + '\n' + WideToUtf8(account);
}

std::wstring CurrentAccount() {
  const std::wstring sid = AccountSid();
  if (!sid.empty()) return sid;
  // Room for the longest Windows user name, 256 units, and its ending zero.
  wchar_t name[257] = {};
  DWORD size = 257;
  return GetUserNameW(name, &size) ? std::wstring(name) : std::wstring();
}

ProfileRandomSource InstallationProfileSource(const std::wstring& root) {
  return SeededProfileSource(InstallationSeed(root, CurrentAccount()));
}

PlayerProfile* CreateProfile(std::vector<PlayerProfile>& profiles, std::string_view wantedName) {
  return CreateProfile(profiles, wantedName, SystemRandom64);
}
