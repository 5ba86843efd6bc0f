// Aim trace: during a burst (F12) every recorded aim call is counted by label, caller,
// object and the object's vtable, and the first recorded call after the burst dumps the
// table; the seat aim function logs its guest call chain once per burst; the aim
// getters' performance line every 5 s.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aim_source_observer/aim_source_observer.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

AimPerfCounters AimPerf;

namespace {

constexpr size_t kMaxBurstEntries = 4096;
constexpr size_t kDumpedEntries = 80;
constexpr uint32_t kMaxSeatFrames = 16;
constexpr uint32_t kMaxFrameStep = 0x10000;
constexpr uint64_t kPerfLineMs = 5000;

struct BurstKey {
  std::string_view label;
  uint32_t caller = 0;
  uint32_t object = 0;
  uint32_t vtable = 0;
  auto operator<=>(const BurstKey&) const = default;
};

struct BurstCount {
  uint64_t count = 0;
  uint32_t last = 0;  // the bits of a float
};

std::mutex burst_mutex;
std::map<BurstKey, BurstCount> burst_table;  // guarded by burst_mutex; at most kMaxBurstEntries
std::atomic<uint64_t> seat_chain_burst{0};   // the deadline of the burst whose chain was logged

void Record(uint8_t* base, const char* label, uint32_t caller, uint32_t object, uint32_t value) {
  const uint32_t vtable = ReadAimWord(base, object).value_or(0);
  const BurstKey key{label, caller, object, vtable};
  std::lock_guard lock(burst_mutex);
  auto found = burst_table.find(key);
  if (found == burst_table.end()) {
    if (burst_table.size() >= kMaxBurstEntries) return;
    found = burst_table.emplace(key, BurstCount{}).first;
  }
  ++found->second.count;
  found->second.last = value;
}

void Dump() {
  std::vector<std::pair<BurstKey, BurstCount>> entries;
  {
    std::lock_guard lock(burst_mutex);
    entries.assign(burst_table.begin(), burst_table.end());
    burst_table.clear();
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  QZ7_LOG_WARN("QZ7_AIM_BURST end entries={}", entries.size());
  for (size_t i = 0; i < entries.size() && i < kDumpedEntries; ++i) {
    const auto& [key, counted] = entries[i];
    QZ7_LOG_WARN("QZ7_AIM_BURST {} caller={:08X} object={:08X} vt={:08X} count={} last={}", key.label, key.caller,
                 key.object, key.vtable, counted.count, std::bit_cast<float>(counted.last));
  }
}

bool BurstRuns() {
  return AimBurstOn.load(std::memory_order_relaxed) && qz7::TickCount() < AimBurstDeadline.load();
}

// The hook's LR, then the saved LR of each frame of the guest stack's back chain.
std::string SeatChain(const PPCContext& ctx, uint8_t* base) {
  std::string text = fmt::format("{:08X}", static_cast<uint32_t>(ctx.lr));
  uint32_t frame = ctx.r1.u32;
  for (uint32_t i = 0; i < kMaxSeatFrames; ++i) {
    const uint32_t next = ReadAimWord(base, frame).value_or(0);
    if (next == 0 || next <= frame || next - frame > kMaxFrameStep) break;
    const uint32_t saved = ReadAimWord(base, next - 8).value_or(0);
    text += fmt::format(" <- {:08X}", saved);
    frame = next;
  }
  return text;
}

void LogSeatChainOnce(const PPCContext& ctx, uint8_t* base) {
  const uint64_t burst = AimBurstDeadline.load();
  if (seat_chain_burst.exchange(burst) == burst) return;
  QZ7_LOG_WARN("QZ7_AIM_BURST seat_stack soldier={:08X} matrix={:08X} chain: {}", ctx.r3.u32, ctx.r4.u32,
               SeatChain(ctx, base));
}

// A setter of the aim: the value in f1.
void RecordSetterThenCall(PPCContext& ctx, uint8_t* base, const char* label, GuestFunction translation) {
  if (NativeMouseSwitch) BurstDumpIfDone(base, label, static_cast<uint32_t>(ctx.lr), ctx.r3.u32, FloatBits(ctx.f1.f64));
  translation(ctx, base);
}

// An update function of the aim: yaw in f1, pitch in f2.
void RecordYawAndPitchThenCall(PPCContext& ctx, uint8_t* base, const char* yaw_label, const char* pitch_label,
                               GuestFunction translation) {
  if (NativeMouseSwitch) {
    const auto caller = static_cast<uint32_t>(ctx.lr);
    BurstDumpIfDone(base, yaw_label, caller, ctx.r3.u32, FloatBits(ctx.f1.f64));
    BurstDumpIfDone(base, pitch_label, caller, ctx.r3.u32, FloatBits(ctx.f2.f64));
  }
  translation(ctx, base);
}

}  // namespace

// Out of line: only calls inside a burst come here. A failed lock ends this work only.
[[gnu::noinline]] void RecordOrDumpBurst(uint8_t* base, const char* label, uint32_t caller, uint32_t object,
                                         uint32_t value) {
  qz7::GuardHookWork("BurstDumpIfDone", [&] {
    if (qz7::TickCount() < AimBurstDeadline.load()) {
      Record(base, label, caller, object, value);
    } else if (AimBurstOn.exchange(false)) {
      Dump();
    }
  });
}

void LogPerf() {
  const uint64_t now = qz7::TickCount();
  uint64_t last = AimPerf.line_time.load(std::memory_order_relaxed);
  if (now - last < kPerfLineMs || !AimPerf.line_time.compare_exchange_strong(last, now)) return;
  const uint64_t calls = AimPerf.calls.exchange(0);
  const uint64_t human_calls = AimPerf.human_calls.exchange(0);
  // The times are taken only with the aim trace; without it they are left out.
  if (!AimSourceTraceSwitch) {
    QZ7_LOG_WARN("QZ7_AIM_PERF calls_5s={} human_5s={}", calls, human_calls);
    return;
  }
  const uint64_t frequency = qz7::PerformanceFrequency();
  const double ms_per_tick = frequency != 0 ? 1000.0 / static_cast<double>(frequency) : 0.0;
  QZ7_LOG_WARN("QZ7_AIM_PERF calls_5s={} human_5s={} hook_ms_5s={:.2f} mouse_ms_5s={:.2f}", calls, human_calls,
               static_cast<double>(AimPerf.hook_ticks.exchange(0)) * ms_per_tick,
               static_cast<double>(AimPerf.mouse_ticks.exchange(0)) * ms_per_tick);
}

// The aim yaw setter (f1 the new yaw).
QZ7_HOOK(82FBD948);
void sub_82FBD948(PPCContext& ctx, uint8_t* base) { RecordSetterThenCall(ctx, base, "set_yaw", __imp__sub_82FBD948); }

// The aim pitch setter (f1 the new pitch).
QZ7_HOOK(82FBD970);
void sub_82FBD970(PPCContext& ctx, uint8_t* base) { RecordSetterThenCall(ctx, base, "set_pitch", __imp__sub_82FBD970); }

// An aim update that takes the yaw in f1 and the pitch in f2.
QZ7_HOOK(82FBDBC8);
void sub_82FBDBC8(PPCContext& ctx, uint8_t* base) {
  RecordYawAndPitchThenCall(ctx, base, "sub_82FBDBC8_yaw", "sub_82FBDBC8_pitch", __imp__sub_82FBDBC8);
}

// An aim update that takes the yaw in f1 and the pitch in f2.
QZ7_HOOK(82FBFC70);
void sub_82FBFC70(PPCContext& ctx, uint8_t* base) {
  RecordYawAndPitchThenCall(ctx, base, "sub_82FBFC70_yaw", "sub_82FBFC70_pitch", __imp__sub_82FBFC70);
}

// An aim update that takes the yaw in f1 and the pitch in f2.
QZ7_HOOK(82FBFD28);
void sub_82FBFD28(PPCContext& ctx, uint8_t* base) {
  RecordYawAndPitchThenCall(ctx, base, "sub_82FBFD28_yaw", "sub_82FBFD28_pitch", __imp__sub_82FBFD28);
}

// The seat aim (r3 the soldier, r4 the seat's matrix).
QZ7_HOOK(82FBE8D0);
void sub_82FBE8D0(PPCContext& ctx, uint8_t* base) {
  if (NativeMouseSwitch) {
    const auto caller = static_cast<uint32_t>(ctx.lr);
    BurstDumpIfDone(base, "seat_matrix", caller, ctx.r4.u32, FloatBits(static_cast<double>(ctx.r5.u32 & 0xFF)));
    BurstDumpIfDone(base, "seat_soldier", caller, ctx.r3.u32, 0);
    if (BurstRuns()) qz7::GuardHookWork(__func__, [&] { LogSeatChainOnce(ctx, base); });
  }
  __imp__sub_82FBE8D0(ctx, base);
}
