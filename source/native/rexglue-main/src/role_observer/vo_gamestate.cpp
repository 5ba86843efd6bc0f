/*
 * Intercepts a game-state property lookup so that, in Bravo mode, a question about one player can
 * be answered with the other. The hook reads the hash from the request at r5, and for a player
 * property may point r5 to a changed copy on the guest stack and lower r1 beneath it. The game's
 * lookup then runs, r1 is put back, and the result record whose address was in r7 is read for the
 * traces. The traces get the hash that was asked for together with the answer after the swap.
 */
#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/bounded_table.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"

namespace {

constexpr uint32_t kGameStateHashes = 0x841BE800;
constexpr uint32_t kAlphaPlayerHashWord = 0x841BE804;
constexpr uint32_t kBravoPlayerHashWord = 0x841BE808;
constexpr uint32_t kAlphaPlayerHash = 0x677CD87E;
constexpr uint32_t kBravoPlayerHash = 0xE497AC62;
constexpr size_t kMaxTraceKeys = 1024;

// The order must follow the hash words at kGameStateHashes, since the index is used as the offset:
// index 1 is read at 0x841BE804, index 2 at 0x841BE808.
constexpr std::array<std::string_view, 5> GameStatePropertyNames{"GameState", "SP_AlphaPlayer", "SP_BravoPlayer",
                                                                  "RestartFromCheckPoint", "Scavenging"};

struct Answer {
  uint32_t handled;
  uint32_t type;
  uint32_t data;
  uint32_t data4;
};

// Copies the request below the caller's frame with the other player hash: the game is
// asked for the other side. Only where all four words of the scratch request are stored.
bool SwapPlayerRequest(PPCContext& ctx, uint8_t* base, uint32_t hash, uint32_t alpha, uint32_t bravo) {
  const uint64_t r1 = ctx.r1.u64;
  // The copy must lie between the caller's frame and the lowered r1. With r1 at 0x70000128 it
  // takes 0x700000E0 to 0x700000EF, and r1 becomes 0x70000028, so the frames of the called
  // function start beneath it.
  const uint64_t scratch = (r1 & ~uint64_t{0xF}) - 64;
  if (scratch < 0x40000000u || scratch + 16 > 0xE0000000u) return false;
  const auto at = static_cast<uint32_t>(scratch);
  const uint32_t request = ctx.r5.u32;
  uint32_t words[4];
  for (uint32_t i = 0; i < 4; ++i) words[i] = ReadUsableGuestWordOrZero(base, uint64_t{request} + 4 * i);
  // Only the hash word differs; the first three words are carried over so the rest of the request
  // stays the same.
  words[3] = hash == alpha ? bravo : alpha;
  // The registers change only after the store has succeeded. On failure the game still sees the
  // caller's request and answers it unswapped.
  if (!qz7::StoredOrLogged(qz7::StoreGuestWords(base, at, words), "player request", at)) return false;
  ctx.r5.u64 = at;
  ctx.r1.u64 = r1 - 256;
  return true;
}

const char* RoleOfValue(uint32_t value, uint32_t human, uint32_t partner, uint32_t human_vo, uint32_t partner_vo) {
  // Zero must be tested first: a soldier or voice object that was not found is 0 as well and would
  // match.
  if (value == 0) return "none";
  if (value == human || value == human_vo) return "human";
  if (value == partner || value == partner_vo) return "partner";
  return "other";
}

void TraceMissionGameState(uint8_t* base, uint32_t hash, const Answer& answer, bool swapped, uint32_t caller) {
  static std::atomic<uint64_t> MissionVoGameStateLast[2];
  static qz7::LogBudget lines(2048);
  if (hash != kAlphaPlayerHash && hash != kBravoPlayerHash) return;
  const int slot = hash == kAlphaPlayerHash ? 0 : 1;
  const uint64_t value = uint64_t{answer.data} << 32 | answer.data4;
  // Both data words are packed into one value, so a change in either one counts. The slots start
  // at 0, so a first answer of zero is not logged.
  if (MissionVoGameStateLast[slot].exchange(value) == value || !lines.Take()) return;
  uint32_t human = 0;
  uint32_t partner = 0;
  FindHumanAndPartnerSoldiers(base, human, partner);
  const uint32_t human_vo = human != 0 ? SoldierVoiceObject(base, human) : 0;
  const uint32_t partner_vo = partner != 0 ? SoldierVoiceObject(base, partner) : 0;
  QZ7_LOG_WARN(
      "QZ7_MISSION_VO_GAMESTATE property={} data={:08X} data_role={} data4={:08X} data4_role={} swapped={} "
      "human={:08X} partner={:08X} human_vo={:08X} partner_vo={:08X} bravo={} lr={:08X}",
      slot == 0 ? "SP_AlphaPlayer" : "SP_BravoPlayer", answer.data,
      RoleOfValue(answer.data, human, partner, human_vo, partner_vo), answer.data4,
      RoleOfValue(answer.data4, human, partner, human_vo, partner_vo), swapped, human, partner, human_vo,
      partner_vo, BravoMode.load(std::memory_order_relaxed) != 0, caller);
}

void TraceEveryProperty(uint8_t* base, uint32_t hash, const Answer& answer, bool swapped, uint32_t caller) {
  static qz7::BoundedTable<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> VoGameTraceTable(
      kMaxTraceKeys);
  const std::pair<uint32_t, uint32_t> now{answer.data, answer.data4};
  bool log = false;
  bool filled = false;
  {
    std::lock_guard lock(VoGameTraceTable.mutex());
    const auto slot = VoGameTraceTable.FindOrInsert({hash, caller});
    filled = slot.filled;
    if (slot.value != nullptr && (slot.inserted || *slot.value != now)) {
      *slot.value = now;
      log = true;
    }
  }
  if (filled) QZ7_LOG_WARN("QZ7_VOGAME table full ({} keys); trace stopped", kMaxTraceKeys);
  if (!log) return;
  std::string name = fmt::format("hash_{:08X}", hash);
  // Hash 0 keeps its number as name, because an unreadable table word also reads as 0 and would
  // give it a wrong one.
  for (uint32_t i = 0; hash != 0 && i < GameStatePropertyNames.size(); ++i) {
    if (ReadUsableGuestWordOrZero(base, kGameStateHashes + 4 * i) == hash) name = GameStatePropertyNames[i];
  }
  QZ7_LOG_WARN("QZ7_VOGAME {} handled={} type={} data={:08X} data4={:08X}{} lr={:08X}", name, answer.handled,
               answer.type, answer.data, answer.data4, swapped ? " (Alpha/Bravo swapped)" : "", caller);
}

}  // namespace

bool VoGameStateSwapEnabled() {
  static const bool on = qz7::EnvPresent(L"QZ7_VO_GAMESTATE_SWAP");
  return on;
}

// The game-state property lookup of the mission voice-over (r5 the request).
QZ7_HOOK(8335AE00);
void sub_8335AE00(PPCContext& ctx, uint8_t* base) {
  static const bool mission_trace = qz7::EnvPresent(L"QZ7_MISSION_VO_TRACE");
  // Taken before the game's function runs, which may change lr and r7.
  const uint64_t r1 = ctx.r1.u64;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t result = ctx.r7.u32;
  uint32_t hash = 0;
  bool player_property = false;
  bool swapped = false;
  qz7::GuardHookWork(__func__, [&] {
    hash = ReadUsableGuestWordOrZero(base, uint64_t{ctx.r5.u32} + 12);
    const uint32_t alpha = ReadUsableGuestWordOrZero(base, kAlphaPlayerHashWord);
    const uint32_t bravo = ReadUsableGuestWordOrZero(base, kBravoPlayerHashWord);
    // Zero is ruled out because an unreadable request and an unreadable hash word both read as 0
    // and would seem equal.
    player_property = hash != 0 && (hash == alpha || hash == bravo);
    if (player_property && BravoMode.load(std::memory_order_relaxed) != 0 && VoGameStateSwapEnabled()) {
      swapped = SwapPlayerRequest(ctx, base, hash, alpha, bravo);
    }
  });
  __imp__sub_8335AE00(ctx, base);
  // Undoes the 256 bytes taken by the swap; without it the caller would go on with a wrong stack
  // pointer. Nothing is needed for r5, which a called function may change under the calling
  // convention.
  ctx.r1.u64 = r1;
  qz7::GuardHookWork(__func__, [&] {
    if (!(mission_trace && player_property) && !IsRoleTraceEnabled()) return;
    const Answer answer{ctx.r3.u32, ReadUsableGuestWordOrZero(base, uint64_t{result} + 40),
                        ReadUsableGuestWordOrZero(base, result),
                        ReadUsableGuestWordOrZero(base, uint64_t{result} + 4)};
    if (mission_trace && player_property) TraceMissionGameState(base, hash, answer, swapped, caller);
    if (IsRoleTraceEnabled()) TraceEveryProperty(base, hash, answer, swapped, caller);
  });
}
