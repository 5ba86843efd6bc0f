/*
 * Exchanges the soldiers of the human player and the AI partner while the game runs, on F8 or once
 * after a set delay. The hook on 8313A170 records the thread that changes control, and the hook on
 * 830733E0 polls for a swap on that thread only. A swap calls the game's functions through their
 * __imp__ entries. ControlCallBusy stays above zero during these calls, so a poll reached from
 * inside one does nothing. With role tracing on, both hooks also log.
 */
#include "role_observer/control.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "aim_source_observer/aim_source_observer.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"

std::atomic<uint32_t> ControlThreadId{0};
std::atomic<uint32_t> ControlCallBusy{0};

namespace {

constexpr int kSwapKey = 0x77;  // F8
constexpr uint32_t kPlayerSoldier = 0x3D8;
constexpr uint64_t kCallCountPeriodMs = 5000;

std::atomic<bool> swap_key_was_down{false};
std::atomic<uint64_t> auto_swap_first_seen{0};
std::atomic<bool> auto_swap_done{false};

// A count rather than a flag, so nested scopes keep it above zero until the outermost one ends.
// The destructor lowers it on every way out of the scope.
class BusyScope {
 public:
  BusyScope() { ControlCallBusy.fetch_add(1, std::memory_order_relaxed); }
  ~BusyScope() { ControlCallBusy.fetch_sub(1, std::memory_order_relaxed); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

qz7::LogBudget& EnterControllableLines() {
  static qz7::LogBudget lines(512);
  return lines;
}

uint32_t SoldierWord(uint8_t* base, uint32_t player) {
  return ReadUsableGuestWord(base, player + kPlayerSoldier).value_or(0);
}

// Both players found with their soldiers, for `delay` seconds: the one automatic swap.
bool AutoSwapDue(uint8_t* base, int delay) {
  uint32_t human = 0;
  uint32_t partner = 0;
  if (!FindHumanAndPartnerPlayers(base, human, partner) || SoldierWord(base, human) == 0 ||
      SoldierWord(base, partner) == 0) {
    // Losing a player or a soldier restarts the wait, so the delay has to pass without a gap.
    auto_swap_first_seen.store(0, std::memory_order_relaxed);
    return false;
  }
  const uint64_t now = qz7::TickCount();
  uint64_t first_seen = auto_swap_first_seen.load(std::memory_order_relaxed);
  if (first_seen == 0) {
    // 0 stands for not seen yet, so a tick count of 0 is stored as 1.
    first_seen = now != 0 ? now : 1;
    auto_swap_first_seen.store(first_seen, std::memory_order_relaxed);
  }
  // With a delay of 5 and a first sighting at tick 10000, the swap is due from tick 15000. The
  // caller rules out negative delays, which the cast would turn into huge ones.
  if (now - first_seen < uint64_t(delay) * 1000) return false;
  // The exchange lets a single caller win, and the flag is not cleared again.
  return !auto_swap_done.exchange(true, std::memory_order_relaxed);
}

void CallForSwap(const PPCContext& ctx, uint8_t* base, GuestFunction function, uint32_t player, uint32_t argument) {
  BusyScope busy;
  qz7::CallGuest(ctx, base, function, 1024, 0x830733E0, [&](PPCContext& call) {
    call.r3.u64 = player;
    call.r4.u64 = argument;
  });
}

void SwapControl(const PPCContext& ctx, uint8_t* base) {
  uint32_t human = 0;
  uint32_t partner = 0;
  if (!FindHumanAndPartnerPlayers(base, human, partner)) {
    QZ7_LOG_WARN("QZ7_CONTROL_SWAP ignored: human and AI partner not both present");
    return;
  }
  // Both soldiers are read before the first call, because the last two calls need the pairing as
  // it was before the swap.
  const uint32_t human_soldier = SoldierWord(base, human);
  const uint32_t partner_soldier = SoldierWord(base, partner);
  if (human_soldier == 0 || partner_soldier == 0) {
    QZ7_LOG_WARN("QZ7_CONTROL_SWAP control ignored: soldier missing ({:08X}/{:08X})", human_soldier, partner_soldier);
    return;
  }
  QZ7_LOG_WARN("QZ7_CONTROL_SWAP control: before human={} partner={}", DescribePlayer(base, human),
               DescribePlayer(base, partner));
  // Both players are first given object 0, then each gets the other's soldier: human with A and
  // partner with B become human with B and partner with A. The __imp__ entries bypass the hook
  // below, so these calls leave no enter_controllable lines.
  CallForSwap(ctx, base, __imp__sub_8313A170, human, 0);
  CallForSwap(ctx, base, __imp__sub_8313A170, partner, 0);
  CallForSwap(ctx, base, __imp__sub_8313A410, human, partner_soldier);
  CallForSwap(ctx, base, __imp__sub_8313A410, partner, human_soldier);
  QZ7_LOG_WARN("QZ7_CONTROL_SWAP control: after human={} partner={}", DescribePlayer(base, human),
               DescribePlayer(base, partner));
}

void CountIndexGetterCall() {
  static std::mutex mutex;
  static std::map<uint32_t, uint32_t> IndexGetterCalls;
  static uint64_t period_start = qz7::TickCount();
  std::string counts;
  {
    std::lock_guard lock(mutex);
    ++IndexGetterCalls[GetCurrentThreadId()];
    const uint64_t now = qz7::TickCount();
    // The period is closed by the first call after it ends, so a quiet spell makes it longer than
    // five seconds.
    if (now - period_start < kCallCountPeriodMs) return;
    period_start = now;
    for (const auto& [thread, count] : IndexGetterCalls) counts += fmt::format(" {}:{}", thread, count);
    IndexGetterCalls.clear();
  }
  // Logged after the lock is released, so other threads do not wait on the log.
  QZ7_LOG_WARN("QZ7_ROLE index_getter_calls_5s{}", counts);
}

// Read once at load into plain globals: the index getter runs many times per frame.
const bool control_swap_switch = qz7::EnvPresent(L"QZ7_CONTROL_SWAP");
// Must stay below control_swap_switch: initialisers in one file run from top to bottom, and this
// one reads it.
const bool index_getter_work = control_swap_switch || qz7::EnvPresent(L"QZ7_ROLE_TRACE");

}  // namespace

bool ControlSwapEnabled() { return control_swap_switch; }

void PollSwapKeys(PPCContext& ctx, uint8_t* base) {
  static const int auto_delay = ReadControlSwapAutoDelay();
  // Until 8313A170 has been called once the stored thread id is 0, which matches no running
  // thread, so no swap can start.
  if (!ControlSwapEnabled() || ControlCallBusy.load(std::memory_order_relaxed) != 0 ||
      GetCurrentThreadId() != ControlThreadId.load(std::memory_order_relaxed)) {
    return;
  }
  // The key first: the foreground query costs a hundred times more.
  const bool down = qz7::IsKeyDown(kSwapKey) && qz7::IsOwnProcessInFront();
  // The state is stored on each poll, so a held key fires once. A key still held when the game
  // returns to the front counts as a new press.
  const bool pressed = !swap_key_was_down.exchange(down, std::memory_order_relaxed) && down;
  const bool automatic =
      auto_delay >= 0 && !auto_swap_done.load(std::memory_order_relaxed) && AutoSwapDue(base, auto_delay);
  if (pressed || automatic) qz7::GuardHookWork("PollSwapKeys", [&] { SwapControl(ctx, base); });
}

// Puts a player in control of an object (r3 the player, r4 the object or 0).
QZ7_HOOK(8313A170);
void sub_8313A170(PPCContext& ctx, uint8_t* base) {
  ControlThreadId.store(GetCurrentThreadId(), std::memory_order_relaxed);
  // Kept for the second trace line, as the game's function may overwrite r3.
  const uint32_t player = ctx.r3.u32;
  bool traced = false;
  qz7::GuardHookWork(__func__, [&] {
    if (!IsRoleTraceEnabled() || !EnterControllableLines().Take()) return;
    // Set only after the budget allowed the first line, so a done line is not logged without its
    // budgeted start.
    traced = true;
    const uint32_t object = ctx.r4.u32;
    QZ7_LOG_WARN("QZ7_ROLE enter_controllable thread={} player={} new={:08X} vt={:08X} lr={:08X}",
                 GetCurrentThreadId(), DescribePlayer(base, player), object,
                 ReadUsableGuestWord(base, object).value_or(0), static_cast<uint32_t>(ctx.lr));
  });
  {
    BusyScope busy;
    __imp__sub_8313A170(ctx, base);
  }
  if (traced) {
    qz7::GuardHookWork(__func__, [&] {
      QZ7_LOG_WARN("QZ7_ROLE enter_controllable done player={}", DescribePlayer(base, player));
    });
  }
}

namespace {

// Out of line, so the switched-off index getter does not pay for this frame.
[[gnu::noinline]] void IndexGetterWork(PPCContext& ctx, uint8_t* base) {
  PollSwapKeys(ctx, base);
  if (IsRoleTraceEnabled()) qz7::GuardHookWork("sub_830733E0", [] { CountIndexGetterCall(); });
}

}  // namespace

// The aim code's index getter (r3 in, r3 out).
QZ7_HOOK(830733E0);
void sub_830733E0(PPCContext& ctx, uint8_t* base) {
  // r3 carries both the argument and the result, so the argument is saved before the call replaces
  // it.
  const uint32_t weapon = ctx.r3.u32;
  __imp__sub_830733E0(ctx, base);
  Qz7ObserveAimSource(ctx, base, weapon, ctx.r3.u32, 0);
  if (index_getter_work) IndexGetterWork(ctx, base);
}
