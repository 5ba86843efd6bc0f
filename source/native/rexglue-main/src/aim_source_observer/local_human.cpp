// The local human behind the game's root, found by the aim code's own reads: each getter
// thread's cache of readable regions, the lookup of the human's player, soldier and
// weapons, and the level-HUD gate.

#include <windows.h>

#include <bit>
#include <cmath>
#include <iterator>

#include "aim_source_observer/mouse_context.h"
#include "role_observer/role_observer.h"
#include "toolkit/hook_toolkit.h"

// Guest pointers are followed hop by hop here, and each hop first passes a range test backed by
// VirtualQuery answers kept in the calling thread's context, so a bad pointer ends a lookup with
// no result. RefreshLocalHuman decides when the chain is walked again and leaves the outcome in
// that context, where the aim getters compare it with the weapons object they were called for.
// Only HumanSoldier is shared between threads, and the latest successful lookup wins.
std::atomic<uint32_t> HumanSoldier{0};

namespace {

constexpr uint32_t kRootGlobal = 0x841350DC;
constexpr uint32_t kPlayerVtable = 0x82A3F850;
constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
constexpr uint32_t kMaxPlayers = 16;
constexpr uint64_t kLookupMs = 250;
constexpr uint64_t kRegionMs = 999;
constexpr uint64_t kHudMs = 50;

}  // namespace

namespace mouse_aim {

bool IsRangeReadable(MouseThreadContext& context, uint8_t* base, uint32_t address, uint64_t length) {
  // The sum is 64 bits wide because length is, so an address near 4 GiB cannot wrap to a small
  // value and pass.
  if (base == nullptr || address < qz7::kUsableGuestBegin || address >= qz7::kUsableGuestEnd ||
      address + length > qz7::kUsableGuestEnd) {
    return false;
  }
  const uint8_t* begin = base + address;
  const uint8_t* end = begin + length;
  const uint64_t now = qz7::TickCount();
  for (const CachedRegion& region : context.regions) {
    // A null end marks a slot never filled. An answer stays in use for up to 999 ms, so a
    // protection change within that time goes unnoticed by this test.
    if (region.end != nullptr && now - region.time <= kRegionMs && begin >= region.begin && end <= region.end) {
      return true;
    }
  }
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(begin, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT ||
      (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) {
    return false;
  }
  // Slots are replaced in turn, whether or not the range fits. The region starts at the page
  // holding begin, so a later, lower address can need a slot of its own. A range that runs into a
  // following region is refused even if that one is readable too.
  CachedRegion& slot = context.regions[context.next_region++ % std::size(context.regions)];
  slot.begin = static_cast<const uint8_t*>(info.BaseAddress);
  slot.end = slot.begin + info.RegionSize;
  slot.time = now;
  return end <= slot.end;
}

std::optional<uint32_t> ReadWord(MouseThreadContext& context, uint8_t* base, uint32_t address) {
  if (!IsRangeReadable(context, base, address, 4)) return std::nullopt;
  return ReadUsableGuestWord(base, address);
}

std::optional<float> ReadFiniteFloat(MouseThreadContext& context, uint8_t* base, uint32_t address) {
  const std::optional<uint32_t> bits = ReadWord(context, base, address);
  if (!bits) return std::nullopt;
  const float value = std::bit_cast<float>(*bits);
  return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
}

namespace {

// The second local user's player: the first listed player other than the first local
// one with the player vtable and a zero byte at +804.
uint32_t SecondUserPlayer(MouseThreadContext& context, uint8_t* base, uint32_t game, uint32_t first_local) {
  const std::optional<uint32_t> begin = ReadWord(context, base, game + 152);
  const std::optional<uint32_t> end = ReadWord(context, base, game + 156);
  if (!begin || !end) return 0;
  // The end word is exclusive, and the cap of 16 bounds the scan when the two words are garbage.
  // An unreadable or zero entry is skipped and does not stop the scan.
  for (uint32_t i = 0; i < kMaxPlayers && uint64_t{*begin} + 4 * i < *end; ++i) {
    const std::optional<uint32_t> player = ReadWord(context, base, *begin + 4 * i);
    if (!player || *player == 0 || *player == first_local) continue;
    if (ReadWord(context, base, *player) == kPlayerVtable && IsRangeReadable(context, base, *player + 804, 1) &&
        qz7::ReadGuestByte(base, *player + 804) == 0) {
      return *player;
    }
  }
  return 0;
}

std::optional<LocalHuman> FindLocalHuman(MouseThreadContext& context, uint8_t* base, int mnk_user) {
  // Chain: root +52 game, game +184 first local player, player +1004 holder, holder's first word
  // held. The first local player must be readable even when user 1 is wanted, as the scan has to
  // exclude it.
  const std::optional<uint32_t> root = ReadWord(context, base, kRootGlobal);
  const std::optional<uint32_t> game = root ? ReadWord(context, base, *root + 52) : std::nullopt;
  const std::optional<uint32_t> first_local = game ? ReadWord(context, base, *game + 184) : std::nullopt;
  if (!first_local) return std::nullopt;
  const uint32_t player = mnk_user == 1 ? SecondUserPlayer(context, base, *game, *first_local) : *first_local;
  const std::optional<uint32_t> holder = player != 0 ? ReadWord(context, base, player + 1004) : std::nullopt;
  const std::optional<uint32_t> held = holder ? ReadWord(context, base, *holder) : std::nullopt;
  if (!held) return std::nullopt;
  // The held pointer aims 4 bytes into the soldier: 0x40001004 gives 0x40001000. An unreadable
  // word is an empty optional, which never equals the vtable, so one comparison covers both
  // failures.
  const uint32_t soldier = *held - 4;
  if (ReadWord(context, base, soldier) != kSoldierVtable) return std::nullopt;
  const std::optional<uint32_t> weapons = ReadWord(context, base, soldier + 1380);
  if (!weapons || ReadWord(context, base, *weapons) != kWeaponsVtable) return std::nullopt;
  return LocalHuman{player, soldier, *weapons};
}

void LookUpLocalHuman(MouseThreadContext& context, uint8_t* base) {
  // Cleared first, so a failed lookup leaves 0, which the getters take as no human. Player,
  // soldier and HumanSoldier keep their last values.
  context.weapons = 0;
  const std::optional<LocalHuman> human = FindLocalHuman(context, base, context.mnk_user);
  if (!human) return;
  context.player = human->player;
  context.soldier = human->soldier;
  context.weapons = human->weapons;
  if (human->player != context.logged_player || human->soldier != context.logged_soldier) {
    context.logged_player = human->player;
    context.logged_soldier = human->soldier;
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE local_player={:08X} soldier={:08X} weapons={:08X}", human->player, human->soldier,
                 human->weapons);
  }
  if (human->weapons != 0) HumanSoldier.exchange(human->soldier);
}

}  // namespace

void RefreshLocalHuman(MouseThreadContext& context, uint8_t* base) {
  const RexQz7MnkUserV1 mnk_user = RuntimeMouseEntries().mnk_user;
  const int user = mnk_user != nullptr ? mnk_user() : 0;
  const uint64_t now = qz7::TickCount();
  // A changed mouse-keyboard user forces a lookup at once. The time is stamped before the work, so
  // a failed lookup also waits 250 ms.
  if (context.looked_up && now - context.lookup_time < kLookupMs && user == context.mnk_user) return;
  context.looked_up = true;
  context.lookup_time = now;
  context.mnk_user = user;
  qz7::GuardHookWork("HumanWeapons", [&] { LookUpLocalHuman(context, base); });
}

bool LevelHudGate(MouseThreadContext& context, uint8_t* base) {
  const uint64_t now = qz7::TickCount();
  if (!context.hud_asked || now - context.hud_time >= kHudMs) {
    context.hud_answer = Qz7LevelHudOnTop(base) ? 1 : 0;
    context.hud_time = now;
    context.hud_asked = true;
  }
  return context.hud_answer != 0;
}

}  // namespace mouse_aim

bool LevelHudGate(uint8_t* base) { return mouse_aim::LevelHudGate(mouse_aim::ThreadContexts.Get(), base); }

bool IsAimRangeReadable(uint8_t* base, uint32_t address, uint64_t length) {
  return mouse_aim::IsRangeReadable(mouse_aim::ThreadContexts.Get(), base, address, length);
}

std::optional<uint32_t> ReadAimWord(uint8_t* base, uint32_t address) {
  return mouse_aim::ReadWord(mouse_aim::ThreadContexts.Get(), base, address);
}

std::optional<LocalHuman> FindLocalHuman(uint8_t* base, int mnk_user) {
  return mouse_aim::FindLocalHuman(mouse_aim::ThreadContexts.Get(), base, mnk_user);
}
