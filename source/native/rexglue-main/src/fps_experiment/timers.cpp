// Timers at the target rate ("tickrate") and the record of ticked timers ("ttscan").

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <mutex>

#include "fps_experiment/hooks.h"
#include "toolkit/guest_write_record.h"

namespace {

using fps_hooks::LoadBEF32;

constexpr uint32_t kTimerBytes = 52;  // through the flag at +48
constexpr uint32_t kTicks = 0;
constexpr uint32_t kRate = 4;
constexpr uint32_t kTickLength = 32;
constexpr uint32_t kFlag = 48;
constexpr uint32_t kFrameFunctionBegin = 0x82F72A80;
constexpr uint32_t kFrameFunctionEnd = 0x82F73FFF;
constexpr size_t kMaxTimers = 4096;
constexpr uint32_t kTimerLines = 4096;

struct TimerTick {
  uint32_t getter = 0;
  uint32_t calls = 0;
};

std::mutex timer_ticks_mutex;
// Guarded by timer_ticks_mutex; at most kMaxTimers timers between two reports (without
// the "ticks" report, for good).
std::map<uint32_t, TimerTick> TimerTickRecord;
qz7::LogBudget timer_lines(kTimerLines);

std::atomic<uint32_t> rescale_lines{0};

// ticks × n / 30, held at 0xFFFFFFFF.
uint32_t RescaledTicks(uint32_t ticks, uint32_t n) {
  const uint64_t scaled = uint64_t{ticks} * n / 30;
  return scaled > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
}

// The three words are stored all or none: a timer whose page goes during the rescale is
// left as the game had it.
void RescaleTimer(uint8_t* base, uint32_t timer, uint32_t n, uint32_t caller) {
  const std::optional<uint32_t> before = ReadGuestWord(base, timer + kTicks);
  if (!before) return;
  const uint32_t after = RescaledTicks(*before, n);
  const GuestWriteRecord::Write writes[] = {{timer + kTicks, after},
                                            {timer + kRate, n},
                                            {timer + kTickLength, std::bit_cast<uint32_t>(1.0f / static_cast<float>(n))}};
  GuestWriteRecord record;
  if (!qz7::StoredOrLogged(record.StoreAll(base, writes), "timer", timer)) return;
  if (rescale_lines.fetch_add(1, std::memory_order_relaxed) <= 63) {
    qz7::GuardHookWork("sub_82EE7028", [&] {
      QZ7_LOG_WARN("QZ7_FPSTEST tickrate timer {:08X} ticks {} -> {} rate 30 -> {} lr={:08X}", timer, *before, after,
                   n, caller);
    });
  }
}

// The mode's words, read once at load into plain globals: the hooks test them first.
const float target_rate = FpsTargetRate();
const auto rescaled_rate = static_cast<uint32_t>(target_rate);
const bool rescale = target_rate > 0.0f && rescaled_rate != 30 && FpsModeHas("tickrate");
const bool srv30_callers = FpsModeHas("srv30");
const bool ttscan = FpsModeHas("ttscan");

// A timer still at 30 per second (once per timer): the whole object is tested readable and
// writable before it is rescaled.
[[gnu::noinline]] void RescaleAtThirty(const PPCContext& ctx, uint8_t* base) {
  const uint32_t timer = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  if ((!srv30_callers || (caller >= kFrameFunctionBegin && caller <= kFrameFunctionEnd)) &&
      fps_hooks::ReadableRegions().Holds(base, timer, kTimerBytes) && GuestWordAt(base, timer + kRate) == 30 &&
      fps_hooks::WritableRegions().Holds(base, timer, kTimerBytes)) {
    RescaleTimer(base, timer, rescaled_rate, caller);
  }
}

// A timer already at another rate, the steady case, costs one non-faulting load.
void MaybeRescale(const PPCContext& ctx, uint8_t* base) {
  uint32_t rate = 0;
  if (FaultTolerantGuestObject(base, ctx.r3.u32, kTimerBytes).Word(kRate, &rate) && rate == 30) {
    RescaleAtThirty(ctx, base);
  }
}

[[gnu::noinline]] void TickedBy(const PPCContext& ctx, uint32_t getter) {
  qz7::GuardHookWork(__func__, [&] { RecordTimerTick(ctx.r3.u32, getter); });
}

}  // namespace

void RecordTimerTick(uint32_t timer, uint32_t getter) {
  if (!ttscan) return;
  std::lock_guard lock(timer_ticks_mutex);
  auto found = TimerTickRecord.find(timer);
  if (found == TimerTickRecord.end()) {
    if (TimerTickRecord.size() >= kMaxTimers) return;
    found = TimerTickRecord.emplace(timer, TimerTick{}).first;
  }
  found->second.getter = getter;
  ++found->second.calls;
}

void FpsTimerLog(uint8_t* base) {
  if (!ttscan) return;
  std::lock_guard lock(timer_ticks_mutex);
  for (const auto& [timer, record] : TimerTickRecord) {
    if (!timer_lines.Take()) break;
    // A timer that is not readable (or went since the test) logs zeros.
    uint8_t words[kTimerBytes] = {};
    if (fps_hooks::ReadableRegions().Holds(base, timer, kTimerBytes) &&
        !qz7::CopyGuestBytes(base, timer, words, sizeof(words))) {
      std::fill(std::begin(words), std::end(words), uint8_t{0});
    }
    const uint32_t ticks = qz7::LoadBE32(words + kTicks);
    const uint32_t rate = qz7::LoadBE32(words + kRate);
    const uint32_t flag = words[kFlag];
    const float tick = LoadBEF32(words + kTickLength);
    QZ7_LOG_WARN("QZ7_FPSTEST tt {:08X} getter={:08X} calls={} ticks={} rate={} flag={} tick={:.5f}", timer,
                 record.getter, record.calls, ticks, rate, flag, tick);
  }
  TimerTickRecord.clear();
}

// Takes a timer that counts at its rate in ticks per second (r3 the timer).
QZ7_HOOK(82EE7028);
void sub_82EE7028(PPCContext& ctx, uint8_t* base) {
  if (rescale) MaybeRescale(ctx, base);
  __imp__sub_82EE7028(ctx, base);
}

// A timer tick (r3 the timer).
QZ7_HOOK(82EE7048);
void sub_82EE7048(PPCContext& ctx, uint8_t* base) {
  if (ttscan) TickedBy(ctx, 0x82EE7048);
  __imp__sub_82EE7048(ctx, base);
}

// A timer tick (r3 the timer).
QZ7_HOOK(82EE70B8);
void sub_82EE70B8(PPCContext& ctx, uint8_t* base) {
  if (ttscan) TickedBy(ctx, 0x82EE70B8);
  __imp__sub_82EE70B8(ctx, base);
}

// A timer tick (r3 the timer).
QZ7_HOOK(82EE70F0);
void sub_82EE70F0(PPCContext& ctx, uint8_t* base) {
  if (ttscan) TickedBy(ctx, 0x82EE70F0);
  __imp__sub_82EE70F0(ctx, base);
}
