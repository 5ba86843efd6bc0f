// The human player and the AI partner in the game's player lists, their soldiers and the
// soldiers' voice objects, read from guest memory only.

#include <optional>

#include "role_observer/role_observer.h"
#include "role_observer/hooks.h"

using role_hooks::PlayerList;

namespace {

constexpr uint32_t kSoldierLink = 0x3EC;
constexpr uint32_t kSoldierVoiceHolder = 0x21C;
constexpr uint32_t kVoiceHolderLink = 0x108;

// The true flag makes FindHumanAndPartner resolve each entry to its soldier; with false, as below,
// the entry itself is the result.
constexpr PlayerList kSoldierList{role_hooks::kPlayerManager, 0x98, 0x3F0, true};
constexpr PlayerList kPlayerList{role_hooks::kPlayerRegistry, 0x78, 0x3DC, false};

// The outs are the players' soldiers on the soldier list, the players on the other.
bool FindHumanAndPartner(uint8_t* base, const PlayerList& list, uint32_t& human, uint32_t& partner) {
  // Cleared first, so a walk that visits nobody leaves both at 0. On a false return one of them
  // may still be set.
  human = 0;
  partner = 0;
  role_hooks::WalkPlayers(base, list, [&](uint32_t player) {
    const uint32_t found = list.class_test ? SoldierOfPlayer(base, player) : player;
    // A human whose soldier resolves to 0 leaves the slot open, so a later human can still fill
    // it.
    if (GuestByteAt(base, player + role_hooks::kBotByte) == 0 && human == 0) {
      human = found;
    } else if (GuestByteAt(base, player + role_hooks::kPaiByte) != 0 && partner == 0) {
      partner = found;
    }
  });
  return human != 0 && partner != 0;
}

}  // namespace

// Follows two links: the word at query + 0x10 is the descriptor's address, and the word at
// descriptor + 0x10 is the result. Empty when either cannot be read.
std::optional<uint32_t> role_hooks::QueryKind(uint8_t* base, uint32_t query) {
  const std::optional<uint32_t> descriptor = ReadUsableGuestWord(base, query + 0x10);
  return descriptor ? ReadUsableGuestWord(base, *descriptor + 0x10) : std::nullopt;
}

uint32_t SoldierOfPlayer(uint8_t* base, uint32_t player) {
  const std::optional<uint32_t> handle = ReadUsableGuestWord(base, player + kSoldierLink);
  if (!handle) return 0;
  const std::optional<uint32_t> word = ReadUsableGuestWord(base, *handle);
  // A word of 0x40001004 gives 0x40001000. Zero is tested first because 0 - 4 would wrap to
  // 0xFFFFFFFC and pass for a soldier.
  return word && *word != 0 ? *word - 4 : 0;
}

bool FindHumanAndPartnerSoldiers(uint8_t* base, uint32_t& human, uint32_t& partner) {
  return FindHumanAndPartner(base, kSoldierList, human, partner);
}

uint32_t FirstHumanPlayer(uint8_t* base) {
  uint32_t human = 0;
  role_hooks::WalkPlayers(base, kSoldierList, [&](uint32_t player) {
    // The callback cannot end the walk, so the zero test keeps the first match.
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
  // A zero link must stop here, or the next read would use guest address 8.
  if (!link || *link == 0) return 0;
  return ReadUsableGuestWord(base, *link + 8).value_or(0);
}
