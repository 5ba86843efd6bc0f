// The play observation: at most every 500 ms a call of the game's frequent player-scope
// function looks at the game's players, so the switches know whether a human and the AI
// partner are in play and whether two humans play together; then the partner-gear gate.

#include <bit>

#include "role_observer/gear.h"
#include "role_observer/hooks.h"

namespace {

constexpr uint64_t kObservationMilliseconds = 500;
constexpr role_hooks::PlayerList kObservedPlayers{role_hooks::kPlayerManager, 0x98, role_hooks::kPaiByte + 1, true};

std::atomic<uint64_t> next_observation{0};

// The call that finds the observation due claims it; the others skip it.
bool ClaimObservation(uint64_t now) {
  uint64_t due = next_observation.load(std::memory_order_relaxed);
  return now >= due && next_observation.compare_exchange_strong(due, now + kObservationMilliseconds);
}

void ObserveLocalCoop(uint8_t* base) {
  uint32_t humans = 0;
  bool partner = false;
  const bool listed = role_hooks::WalkPlayers(base, kObservedPlayers, [&](uint32_t player) {
    if (GuestByteAt(base, player + role_hooks::kBotByte) == 0) {
      ++humans;
    } else if (GuestByteAt(base, player + role_hooks::kPaiByte) != 0) {
      partner = true;
    }
  });
  if (!listed) return;
  uint8_t coop = LocalCoopDetected.load();
  if (humans >= 2) {
    coop = 1;
  } else if (partner) {
    coop = 0;
  }
  if (LocalCoopDetected.exchange(coop) != coop) {
    QZ7_LOG_WARN("QZ7_LOCAL_COOP {} (human players={} pai={})", coop != 0 ? "on" : "off", humans, partner);
  }
}

void ObserveSoldierPair(uint8_t* base, uint64_t now) {
  uint32_t human = 0;
  uint32_t partner = 0;
  const bool pair = FindHumanAndPartnerSoldiers(base, human, partner);
  if (pair) LastInPlayTick.store(now);
  const uint64_t value = pair ? uint64_t{human} << 32 | partner : 0;
  if (SoldierPair.exchange(value) != value) SoldierPairRevision.fetch_add(1);
}

}  // namespace

namespace {

[[gnu::noinline]] bool ObserveIfClaimed(uint8_t* base, uint64_t now) {
  if (!ClaimObservation(now)) return false;
  qz7::GuardHookWork("ObserveHumanCoop", [&] {
    ObserveSoldierPair(base, now);
    ObserveLocalCoop(base);
  });
  return true;
}

}  // namespace

namespace {

// The play observation at the clock read `now`.
[[gnu::always_inline]] inline bool ObserveAt(uint8_t* base, uint64_t now) {
  if (ObservedGuestBase.load(std::memory_order_relaxed) != base) ObservedGuestBase.store(base);
  if (now < next_observation.load(std::memory_order_relaxed)) return false;
  return ObserveIfClaimed(base, now);
}

}  // namespace

bool ObserveHumanCoop(uint8_t* base) { return ObserveAt(base, qz7::TickCount()); }

// The game's frequent player-scope function; the observation and the gear gate share one
// clock read.
QZ7_HOOK(82FAAC18);
void sub_82FAAC18(PPCContext& ctx, uint8_t* base) {
  const uint64_t entry = ctx.lr << 32 | ctx.r3.u32;  // as GateEntry: r3, then LR
  __imp__sub_82FAAC18(ctx, base);
  const uint64_t now = qz7::TickCount();
  ObserveAt(base, now);
  PartnerGearGate(ctx, base, std::bit_cast<GateEntry>(entry), now);
}
