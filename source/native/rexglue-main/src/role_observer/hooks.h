#pragma once

// What the hook files of the role swap share.

#include <cstdint>
#include <optional>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"

namespace role_hooks {

inline constexpr uint32_t kPlayerManager = 0x841350DC;
inline constexpr uint32_t kPlayerRegistry = 0x841A1A04;
inline constexpr uint32_t kPlayerClassWord = 0x82A3F850;
inline constexpr uint32_t kBotByte = 0x324;
inline constexpr uint32_t kPaiByte = 0x348;

inline bool BravoModeOn() { return (BravoMode.load(std::memory_order_relaxed) & 1) != 0; }

// QZ7_ROLE_TRACE, read once when the module loads.
extern const bool RoleTraceSwitch;

// The kind of an entity query: the word at [[query+0x10]+0x10], or nothing.
std::optional<uint32_t> QueryKind(uint8_t* base, uint32_t query);

// One of the game's two player lists: the root's list at +0x34 holds the first entry at
// `first_field` and the end 4 bytes later.
struct PlayerList {
  uint32_t root;
  uint32_t first_field;
  uint32_t entry_bytes;  // usable at each player
  bool class_test;       // the player's first word must be the player class's
};

// Calls `visit(player)` with each usable player among the first 16 entries; false when
// the list itself cannot be read.
template <typename Visit>
bool WalkPlayers(uint8_t* base, const PlayerList& list, Visit&& visit) {
  const std::optional<uint32_t> root = ReadUsableGuestWord(base, list.root);
  const std::optional<uint32_t> players = root ? ReadUsableGuestWord(base, *root + 0x34) : std::nullopt;
  if (!players) return false;
  const uint32_t first = ReadUsableGuestWordOrZero(base, *players + list.first_field);
  const std::optional<uint32_t> end = ReadUsableGuestWord(base, *players + list.first_field + 4);
  if (!end || first < 1 || first > 0xFFFFFFBFu || first >= *end) return false;
  for (uint32_t position = first; position < *end && position < first + 64; position += 4) {
    const std::optional<uint32_t> player = ReadUsableGuestWord(base, position);
    if (!player || !IsUsableGuestRange(base, *player, list.entry_bytes)) continue;
    if (!list.class_test || GuestWordAt(base, *player) == kPlayerClassWord) visit(*player);
  }
  return true;
}

}  // namespace role_hooks
