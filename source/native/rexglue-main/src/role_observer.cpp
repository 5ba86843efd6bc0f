/*
 * Finds the human player and the AI partner by walking a game list in guest memory, and holds the
 * shared atomics for role state. An initialiser fills both bravo values at module load from the
 * environment and partner-active.ini. WritePartnerActiveState later saves the requested value, not
 * the one in force. Guest words go through ReadUsableGuestWord, and a broken pointer chain ends in
 * 0 or an empty optional.
 */
#include "role_observer.h"

#include <windows.h>

#include <cwchar>
#include <mutex>
#include <optional>

#include "role_observer_hooks.h"

using role_hooks::PlayerList;

namespace {

constexpr uint32_t kSoldierLink = 0x3EC;
constexpr uint32_t kSoldierVoiceHolder = 0x21C;
constexpr uint32_t kVoiceHolderLink = 0x108;

constexpr PlayerList kSoldierList{role_hooks::kPlayerManager, 0x98, 0x3F0, true};
constexpr PlayerList kPlayerList{role_hooks::kPlayerRegistry, 0x78, 0x3DC, false};

// The player's soldier: the word at its handle, minus 4.
uint32_t SoldierOfPlayer(uint8_t* base, uint32_t player) {
  const std::optional<uint32_t> handle = ReadUsableGuestWord(base, player + kSoldierLink);
  if (!handle) return 0;
  const std::optional<uint32_t> word = ReadUsableGuestWord(base, *handle);
  // A zero word is caught before the subtraction: 0 - 4 would wrap to 0xFFFFFFFC and pass for a
  // found soldier.
  return word && *word != 0 ? *word - 4 : 0;
}

// The outs are the players' soldiers on the soldier list, the players on the other.
bool FindHumanAndPartner(uint8_t* base, const PlayerList& list, uint32_t& human, uint32_t& partner) {
  human = 0;
  partner = 0;
  role_hooks::WalkPlayers(base, list, [&](uint32_t player) {
    const uint32_t found = list.class_test ? SoldierOfPlayer(base, player) : player;
    // A place counts as free while its out is 0, so an entry without a soldier leaves it to a
    // later one. A second non-bot entry falls through to the partner test.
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

std::atomic<uint8_t> BravoMode{0};
std::atomic<uint8_t> BravoModeRequested{0};
std::atomic<uint8_t> PartnerGearActive{0};
std::atomic<uint8_t> LocalCoopDetected{0};
std::atomic<uint64_t> LastInPlayTick{0};
std::atomic<uint8_t*> ObservedGuestBase{nullptr};
std::atomic<uint64_t> SoldierPair{0};
std::atomic<uint32_t> SoldierPairRevision{0};

std::mutex HotkeyBindingsMutex;
HotkeyBindingPair HotkeyBindings{{0x78, "F9"}, {0x75, "F6"}};

namespace {

// Runs as the module loads. Both atomics get the same value, so no change of mode is pending at
// the start.
[[maybe_unused]] const bool bravo_mode_loaded = [] {
  const uint8_t bravo = BravoModeAtLoad();
  BravoModeRequested.store(bravo);
  BravoMode.store(bravo);
  return true;
}();

}  // namespace

bool FindHumanAndPartnerSoldiers(uint8_t* base, uint32_t& human, uint32_t& partner) {
  return FindHumanAndPartner(base, kSoldierList, human, partner);
}

bool FindHumanAndPartnerPlayers(uint8_t* base, uint32_t& human, uint32_t& partner) {
  return FindHumanAndPartner(base, kPlayerList, human, partner);
}

uint32_t SoldierVoiceObject(uint8_t* base, uint32_t soldier) {
  // Follows soldier + 0x21C to the holder, holder + 0x108 to the link, and returns the word at
  // link + 8.
  const std::optional<uint32_t> holder = ReadUsableGuestWord(base, soldier + kSoldierVoiceHolder);
  const std::optional<uint32_t> link = holder ? ReadUsableGuestWord(base, *holder + kVoiceHolderLink) : std::nullopt;
  if (!link || *link == 0) return 0;
  return ReadUsableGuestWord(base, *link + 8).value_or(0);
}

int ReadControlSwapAutoDelay() {
  const std::optional<std::wstring> value = qz7::EnvValue(L"QZ7_CONTROL_SWAP_AUTO", 16);
  // Text that does not start with a number gives 0, which means a swap without delay, not a
  // switched-off one.
  return value ? static_cast<int>(std::wcstol(value->c_str(), nullptr, 10)) : -1;
}

std::wstring PartnerActivePath() {
  const std::optional<std::wstring> config = qz7::EnvValue(L"QZ7_PARTNER_CONFIG", 32768);
  if (!config) return {};
  // The separator is kept: C:\\cfg\\partner.ini gives C:\\cfg\\partner-active.ini.
  const size_t separator = config->find_last_of(L"\\/");
  // A bare name would make the profile functions look in the Windows folder.
  if (separator == std::wstring::npos) return L".\\partner-active.ini";
  return config->substr(0, separator + 1) + L"partner-active.ini";
}

uint8_t BravoModeAtLoad() {
  // These two switches win over both the saved key and QZ7_PLAYER1_PAI, so they are tested before
  // the file is looked at.
  if (qz7::EnvPresent(L"QZ7_ONLINE_ROLE_ISOLATION") || qz7::EnvPresent(L"QZ7_LOCAL_COOP")) return 0;
  const bool pai = qz7::EnvPresent(L"QZ7_PLAYER1_PAI");
  const std::wstring path = PartnerActivePath();
  if (path.empty()) return pai ? 1 : 0;
  return GetPrivateProfileIntW(L"state", L"bravo", pai ? 1 : 0, path.c_str()) != 0 ? 1 : 0;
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
  // Without a path there is nothing to save, which counts as success.
  if (path.empty()) return true;
  std::lock_guard lock(partner_state_save);
  // Both keys are written before the results are combined, so a failure on the first does not skip
  // the second. The atomics are loaded under the lock, so a save that had to wait writes current
  // values.
  const bool active = WriteStateKey(path, L"active", PartnerGearActive.load());
  const bool bravo = WriteStateKey(path, L"bravo", BravoModeRequested.load());
  return active && bravo;
}
