// The role swap's switches: the state the hotkeys, the menu and the hooks share, the
// switches as the module loads, partner-active.ini and the hotkey bindings.

#include <windows.h>

#include <cwchar>
#include <mutex>
#include <optional>

#include "role_observer/role_observer.h"
#include "shell/partner_files.h"
#include "shell/path_limits.h"
#include "shell/settings_files.h"
#include "toolkit/hook_toolkit.h"

namespace {

// Serialises the saves of partner-active.ini, so the last save holds the last flips.
std::mutex partner_state_save;

bool WriteStateKey(const std::wstring& path, const wchar_t* key, uint8_t value) {
  return WritePrivateProfileStringW(L"state", key, value != 0 ? L"1" : L"0", path.c_str()) != 0;
}

}  // namespace

// Constant-initialised: the objects the module builds at load may read and set them, in
// whatever order the files' objects are built.
constinit std::atomic<uint8_t> BravoMode{0};
constinit std::atomic<uint8_t> BravoModeRequested{0};
constinit std::atomic<uint8_t> PartnerGearActive{0};
constinit std::atomic<uint8_t> LocalCoopDetected{0};
constinit std::atomic<uint64_t> LastInPlayTick{0};
constinit std::atomic<uint8_t*> ObservedGuestBase{nullptr};
constinit std::atomic<uint64_t> SoldierPair{0};
constinit std::atomic<uint32_t> SoldierPairRevision{0};

std::mutex HotkeyBindingsMutex;
constinit HotkeyBindingPair HotkeyBindings{{0x78, "F9"}, {0x75, "F6"}};

int ReadControlSwapAutoDelay() {
  const std::optional<std::wstring> value = qz7::EnvValue(L"QZ7_CONTROL_SWAP_AUTO", 16);
  return value ? static_cast<int>(std::wcstol(value->c_str(), nullptr, 10)) : -1;
}

std::wstring PartnerActivePath() {
  const std::optional<std::wstring> config = qz7::EnvValue(L"QZ7_PARTNER_CONFIG", 32768);
  if (!config) return {};
  const size_t separator = config->find_last_of(L"\\/");
  // A bare name would make the profile functions look in the Windows folder.
  if (separator == std::wstring::npos) return L".\\partner-active.ini";
  return config->substr(0, separator + 1) + L"partner-active.ini";
}

std::optional<std::wstring> ProfileFileOrLog(const std::wstring& path, const char* topic, const char* outcome) {
  std::optional<std::wstring> file = ProfileFilePath(path);
  if (!file) {
    const std::wstring full = FullPath(path).value_or(path);
    QZ7_LOG_WARN("{} file={} {}: {} characters, the profile functions take at most {}", topic, WideToUtf8(full),
                 outcome, full.size(), kLongestCallPath);
  }
  return file;
}

SwitchesAtLoad ReadSwitchesAtLoad(bool online_role_isolation) {
  if (online_role_isolation) return {0, 0, "online"};
  if (qz7::EnvPresent(L"QZ7_LOCAL_COOP")) return {0, 0, "split screen"};
  const int pai = qz7::EnvPresent(L"QZ7_PLAYER1_PAI") ? 1 : 0;
  const std::wstring path = PartnerActivePath();
  // A file that cannot be read starts as without one.
  const std::optional<std::wstring> file =
      path.empty() ? std::nullopt : ProfileFileOrLog(path, "QZ7_PARTNER_ACTIVE", "not read");
  if (!file) return {static_cast<uint8_t>(pai), 0, nullptr};
  const bool bravo = GetPrivateProfileIntW(L"state", L"bravo", pai, file->c_str()) != 0;
  const bool active = GetPrivateProfileIntW(L"state", L"active", 0, file->c_str()) != 0;
  return {static_cast<uint8_t>(bravo ? 1 : 0), static_cast<uint8_t>(active ? 1 : 0), nullptr};
}

bool OnlineRoleIsolation() {
  static const bool set = qz7::EnvPresent(L"QZ7_ONLINE_ROLE_ISOLATION");
  return set;
}

bool LocalCoopSwitch() {
  static const bool set = qz7::EnvPresent(L"QZ7_LOCAL_COOP");
  return set;
}

bool WritePartnerActiveState() {
  const std::wstring path = PartnerActivePath();
  if (path.empty()) return true;
  const std::optional<std::wstring> file = ProfileFileOrLog(path, "QZ7_PARTNER_ACTIVE", "not saved");
  if (!file) return false;
  std::lock_guard lock(partner_state_save);
  const bool active = WriteStateKey(*file, L"active", PartnerGearActive.load());
  const bool bravo = WriteStateKey(*file, L"bravo", BravoModeRequested.load());
  return active && bravo;
}
