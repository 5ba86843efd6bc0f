#include "role_observer/role_observer.h"

#include <windows.h>

#include <csignal>
#include <cwchar>
#include <mutex>
#include <optional>

#include "role_observer/abort.h"
#include "role_observer/aim_scan.h"
#include "role_observer/hooks.h"
#include "role_observer/hotkeys.h"
#include "role_observer/voice.h"

using role_hooks::PlayerList;

namespace {

constexpr uint32_t kSoldierLink = 0x3EC;
constexpr uint32_t kSoldierVoiceHolder = 0x21C;
constexpr uint32_t kVoiceHolderLink = 0x108;

constexpr PlayerList kSoldierList{role_hooks::kPlayerManager, 0x98, 0x3F0, true};
constexpr PlayerList kPlayerList{role_hooks::kPlayerRegistry, 0x78, 0x3DC, false};

// The outs are the players' soldiers on the soldier list, the players on the other.
bool FindHumanAndPartner(uint8_t* base, const PlayerList& list, uint32_t& human, uint32_t& partner) {
  human = 0;
  partner = 0;
  role_hooks::WalkPlayers(base, list, [&](uint32_t player) {
    const uint32_t found = list.class_test ? SoldierOfPlayer(base, player) : player;
    if (GuestByteAt(base, player + role_hooks::kBotByte) == 0 && human == 0) {
      human = found;
    } else if (GuestByteAt(base, player + role_hooks::kPaiByte) != 0 && partner == 0) {
      partner = found;
    }
  });
  return human != 0 && partner != 0;
}

// Serialises the saves of partner-active.ini, so the last save holds the last flips.
std::mutex partner_state_save;

bool WriteStateKey(const std::wstring& path, const wchar_t* key, uint8_t value) {
  return WritePrivateProfileStringW(L"state", key, value != 0 ? L"1" : L"0", path.c_str()) != 0;
}

}  // namespace

std::optional<uint32_t> role_hooks::QueryKind(uint8_t* base, uint32_t query) {
  const std::optional<uint32_t> descriptor = ReadUsableGuestWord(base, query + 0x10);
  return descriptor ? ReadUsableGuestWord(base, *descriptor + 0x10) : std::nullopt;
}

uint32_t SoldierOfPlayer(uint8_t* base, uint32_t player) {
  const std::optional<uint32_t> handle = ReadUsableGuestWord(base, player + kSoldierLink);
  if (!handle) return 0;
  const std::optional<uint32_t> word = ReadUsableGuestWord(base, *handle);
  return word && *word != 0 ? *word - 4 : 0;
}

std::atomic<uint8_t> BravoMode{0};
std::atomic<uint8_t> BravoModeRequested{0};
std::atomic<uint8_t> PartnerGearActive{0};
std::atomic<uint8_t> LocalCoopDetected{0};
std::atomic<uint64_t> LastInPlayTick{0};
std::atomic<uint8_t*> ObservedGuestBase{nullptr};
std::atomic<uint64_t> SoldierPair{0};
std::atomic<uint32_t> SoldierPairRevision{0};

// Module start: the C run-time builds the objects below in this order when the module
// loads; the hotkey thread starts from the load step after them.
VoiceSelectionCache VoiceCache;

namespace {

using AbortHandler = void (*)(int);
AbortHandler previous_abort_handler = SIG_DFL;

[[maybe_unused]] const bool abort_handler_installed = [] {
  previous_abort_handler = std::signal(SIGABRT, LogAbortStack);
  return true;
}();

}  // namespace

std::mutex HotkeyBindingsMutex;
HotkeyBindingPair HotkeyBindings{{0x78, "F9"}, {0x75, "F6"}};

namespace {

constexpr uint32_t kHotkeyTickMilliseconds = 30;

// The co-op mode that keeps the hotkeys off, or null.
const char* hotkeys_disabled_by = nullptr;

// Sets the switches as the module loads; the load step then starts the hotkey thread.
class HotkeyPoller {
 public:
  HotkeyPoller() {
    const SwitchesAtLoad switches = ReadSwitchesAtLoad(OnlineRoleIsolation());
    BravoModeRequested.store(switches.bravo);
    BravoMode.store(switches.bravo);
    PartnerGearActive.store(switches.partner_gear);
    hotkeys_disabled_by = switches.coop;
  }
};
const HotkeyPoller hotkey_poller;
// Reads QZ7_AIM_SCAN as the module loads; its thread starts from the load step below.
const AimScanner aim_scanner;

void PollHotkeys() {
  HotkeyTicker ticker(qz7::EnvValue(L"QZ7_INPUT_BINDINGS", 32768).value_or(std::wstring()));
  for (;;) {
    qz7::SleepMilliseconds(kHotkeyTickMilliseconds);
    ticker.Tick();
  }
}

// The co-op line is logged here, where the runtime's log is set up.
void StartHotkeyThread() {
  if (hotkeys_disabled_by != nullptr) {
    QZ7_LOG_WARN("QZ7_COOP role/partner hotkeys disabled; original roles retained ({})", hotkeys_disabled_by);
    return;
  }
  qz7::StartModuleThread("QZ7_HOTKEYS", PollHotkeys);
}
[[maybe_unused]] const qz7::LoadStep hotkey_thread("hotkey thread", &StartHotkeyThread);
[[maybe_unused]] const qz7::LoadStep aim_scan_thread("aim scanner", [] { aim_scanner.Start(); });

}  // namespace

bool FindHumanAndPartnerSoldiers(uint8_t* base, uint32_t& human, uint32_t& partner) {
  return FindHumanAndPartner(base, kSoldierList, human, partner);
}

uint32_t FirstHumanPlayer(uint8_t* base) {
  uint32_t human = 0;
  role_hooks::WalkPlayers(base, kSoldierList, [&](uint32_t player) {
    if (human == 0 && GuestByteAt(base, player + role_hooks::kBotByte) == 0) human = player;
  });
  return human;
}

bool FindHumanAndPartnerPlayers(uint8_t* base, uint32_t& human, uint32_t& partner) {
  return FindHumanAndPartner(base, kPlayerList, human, partner);
}

uint32_t SoldierVoiceObject(uint8_t* base, uint32_t soldier) {
  const std::optional<uint32_t> holder = ReadUsableGuestWord(base, soldier + kSoldierVoiceHolder);
  const std::optional<uint32_t> link = holder ? ReadUsableGuestWord(base, *holder + kVoiceHolderLink) : std::nullopt;
  if (!link || *link == 0) return 0;
  return ReadUsableGuestWord(base, *link + 8).value_or(0);
}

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

SwitchesAtLoad ReadSwitchesAtLoad(bool online_role_isolation) {
  if (online_role_isolation) return {0, 0, "online"};
  if (qz7::EnvPresent(L"QZ7_LOCAL_COOP")) return {0, 0, "split screen"};
  const int pai = qz7::EnvPresent(L"QZ7_PLAYER1_PAI") ? 1 : 0;
  const std::wstring path = PartnerActivePath();
  if (path.empty()) return {static_cast<uint8_t>(pai), 0, nullptr};
  const bool bravo = GetPrivateProfileIntW(L"state", L"bravo", pai, path.c_str()) != 0;
  const bool active = GetPrivateProfileIntW(L"state", L"active", 0, path.c_str()) != 0;
  return {static_cast<uint8_t>(bravo ? 1 : 0), static_cast<uint8_t>(active ? 1 : 0), nullptr};
}

void LogAbortStack(int signal) {
  // The C run-time resets the handler before it calls it: a thread aborting meanwhile
  // must come here too (and then to the previous handler), not end the process at once.
  std::signal(SIGABRT, LogAbortStack);
  LogNativeStack();
  const AbortHandler previous = previous_abort_handler;
  if (previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR) previous(signal);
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
  std::lock_guard lock(partner_state_save);
  const bool active = WriteStateKey(path, L"active", PartnerGearActive.load());
  const bool bravo = WriteStateKey(path, L"bravo", BravoModeRequested.load());
  return active && bravo;
}
