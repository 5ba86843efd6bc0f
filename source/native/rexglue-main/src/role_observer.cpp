#include "role_observer.h"

#include <windows.h>

#include <cwchar>
#include <optional>

#include "hook_toolkit.h"
#include "soldier_observer.h"

namespace {

constexpr uint32_t kPlayerManager = 0x841350DC;
constexpr uint32_t kPlayerRegistry = 0x841A1A04;
constexpr uint32_t kPlayerClassWord = 0x82A3F850;
constexpr uint32_t kMaxListBytes = 64;  // 16 entries

constexpr uint32_t kBotByte = 0x324;
constexpr uint32_t kPaiByte = 0x348;
constexpr uint32_t kSoldierLink = 0x3EC;
constexpr uint32_t kSoldierVoiceHolder = 0x21C;
constexpr uint32_t kVoiceHolderLink = 0x108;

struct PlayerList {
  uint32_t root;
  uint32_t first_field;  // the list's first entry; the end follows 4 bytes later
  uint32_t entry_bytes;
  bool soldiers;  // soldier list: class word test, and the outs are the players' soldiers
};

constexpr PlayerList kSoldierList{kPlayerManager, 0x98, 0x3F0, true};
constexpr PlayerList kPlayerList{kPlayerRegistry, 0x78, 0x3DC, false};

// The player's soldier: the word at its handle, minus 4.
uint32_t SoldierOfPlayer(uint8_t* base, uint32_t player) {
  const std::optional<uint32_t> handle = ReadUsableGuestWord(base, player + kSoldierLink);
  if (!handle) return 0;
  const std::optional<uint32_t> word = ReadUsableGuestWord(base, *handle);
  return word && *word != 0 ? *word - 4 : 0;
}

bool FindHumanAndPartner(uint8_t* base, const PlayerList& list, uint32_t& human, uint32_t& partner) {
  human = 0;
  partner = 0;
  const std::optional<uint32_t> root = ReadUsableGuestWord(base, list.root);
  const std::optional<uint32_t> players = root ? ReadUsableGuestWord(base, *root + 0x34) : std::nullopt;
  if (!players) return false;
  const uint32_t first = ReadUsableGuestWord(base, *players + list.first_field).value_or(0);
  const std::optional<uint32_t> end = ReadUsableGuestWord(base, *players + list.first_field + 4);
  if (!end || first < 1 || first > 0xFFFFFFBFu || first >= *end) return false;
  for (uint32_t position = first; position < *end && position < first + kMaxListBytes; position += 4) {
    const std::optional<uint32_t> player = ReadUsableGuestWord(base, position);
    if (!player || !IsUsableGuestRange(base, *player, list.entry_bytes)) continue;
    if (list.soldiers && GuestWordAt(base, *player) != kPlayerClassWord) continue;
    const uint32_t found = list.soldiers ? SoldierOfPlayer(base, *player) : *player;
    if (GuestByteAt(base, *player + kBotByte) == 0 && human == 0) {
      human = found;
    } else if (GuestByteAt(base, *player + kPaiByte) != 0 && partner == 0) {
      partner = found;
    }
  }
  return human != 0 && partner != 0;
}

}  // namespace

std::atomic<uint8_t> BravoMode{0};

namespace {

[[maybe_unused]] const bool bravo_mode_loaded = [] {
  BravoMode.store(BravoModeAtLoad());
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

uint8_t BravoModeAtLoad() {
  if (qz7::EnvPresent(L"QZ7_ONLINE_ROLE_ISOLATION") || qz7::EnvPresent(L"QZ7_LOCAL_COOP")) return 0;
  const bool pai = qz7::EnvPresent(L"QZ7_PLAYER1_PAI");
  const std::wstring path = PartnerActivePath();
  if (path.empty()) return pai ? 1 : 0;
  return GetPrivateProfileIntW(L"state", L"bravo", pai ? 1 : 0, path.c_str()) != 0 ? 1 : 0;
}
