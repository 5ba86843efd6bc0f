// Diagnostic probe hooks: each member probes only while its mode word is in the mode
// string and otherwise calls the game's function after one test of a byte.

#include "fps_experiment/probe_hooks.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/hooks.h"
#include "fps_experiment/monitor.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

constexpr size_t kMessageKinds = 10;
constexpr GuestAddress kMessageProbeFunctions[kMessageKinds] = {
    0x832A4EA0, 0x832A5198, 0x833390C0, 0x83339288, 0x83338600,
    0x832A8988, 0x832A9AC8, 0x832AA798, 0x832ABF30, 0x82E15AF0,
};
constexpr uint32_t kKeyMessageKind = 8;
constexpr size_t kMaxMessageKeys = 4096;
constexpr size_t kMaxSettingKeys = 300;
constexpr size_t kMaxStackNames = 64;
constexpr uint64_t kLineIntervalMs = 5000;
constexpr uint32_t kSleepCallersFirst = 0x82FC4491;
constexpr uint32_t kSleepCallersLast = 0x82FC48FF;
constexpr uint32_t kListBytes = 256;
constexpr size_t kMostFrames = 32;

// Read once at load into a plain global, so a switched-off member tests one byte.
struct ProbeWords {
  bool regprobe = FpsModeHas("regprobe");
  bool enqprobe = FpsModeHas("enqprobe");
  bool compprobe = FpsModeHas("compprobe");
  bool listcand = FpsModeHas("listcand");
  bool msgprobe = FpsModeHas("msgprobe");
  bool stimprobe = FpsModeHas("stimprobe");
  bool stackdump = FpsModeHas("stackdump");
  bool setdump = FpsModeHas("setdump");
  bool listprobe = FpsModeHas("listprobe");
  bool nosleep = FpsModeHas("nosleep");
  bool key_message = listcand || msgprobe;
};
const ProbeWords words;

std::atomic<uint32_t> soldier_receivers[kMessageKinds];
std::atomic<uint32_t> other_receivers[kMessageKinds];

struct MessageKeys {
  std::mutex mutex;
  std::map<uint64_t, uint32_t> counts;
};
MessageKeys& MessageKeyMap() {
  static auto* const keys = new MessageKeys;
  return *keys;
}

struct StackDumpTimes {
  std::mutex mutex;
  std::map<std::string, uint64_t> last_line;
};
StackDumpTimes& StackDumpClock() {
  static auto* const times = new StackDumpTimes;
  return *times;
}

qz7::BoundedKeySet<uint32_t, kMaxSettingKeys>& SettingKeys() {
  static auto* const keys = new qz7::BoundedKeySet<uint32_t, kMaxSettingKeys>;
  return *keys;
}

// The host stack above the caller of this function: `skip` frames left out, at most
// `most` frames.
[[gnu::noinline]] std::string HostStack(uint32_t skip, uint32_t most) {
  void* frames[kMostFrames] = {};
  const USHORT count = RtlCaptureStackBackTrace(skip + 1, std::min<uint32_t>(most, kMostFrames), frames, nullptr);
  uint64_t addresses[kMostFrames] = {};
  for (USHORT i = 0; i < count; ++i) addresses[i] = reinterpret_cast<uint64_t>(frames[i]);
  return fps_hooks::StackText(addresses, count);
}

// The class word of an object: its first word where readable, else 0.
uint32_t VtOf(uint8_t* base, uint32_t object) { return ReadGuestWordOrZero(base, object); }

std::string WordItems(uint8_t* base, uint32_t address, uint32_t words_wanted) {
  std::string text;
  if (!IsGuestRangeReadable(base, address, uint64_t{words_wanted} * 4)) return text;
  for (uint32_t i = 0; i < words_wanted; ++i) {
    char item[12];
    std::snprintf(item, sizeof(item), " %08X", GuestWordAt(base, address + 4 * i));
    text += item;
  }
  return text;
}

void CountMessageKey(uint8_t* base, uint32_t message) {
  const GuestObjectView key(base, message + 4, 8);
  if (!key) return;
  const uint64_t value = uint64_t{key.Word(0)} << 32 | key.Word(4);
  MessageKeys& keys = MessageKeyMap();
  std::lock_guard lock(keys.mutex);
  auto found = keys.counts.find(value);
  if (found == keys.counts.end()) {
    if (keys.counts.size() >= kMaxMessageKeys) return;
    found = keys.counts.emplace(value, 0).first;
  }
  found->second += 1;
}

void ProbeStimulus(uint8_t* base, uint32_t r3, uint32_t r4) {
  static std::atomic<uint32_t> on_count{0}, off_count{0};
  static qz7::LogBudget stack_dumps(12);
  static qz7::TimeGate lines(kLineIntervalMs);
  if (!IsGuestRangeReadable(base, r4 + 176, 1)) return;
  const bool on = GuestByteAt(base, r4 + 176) != 0;
  (on ? on_count : off_count).fetch_add(1, std::memory_order_relaxed);
  if (stack_dumps.Take()) FpsStackDump(on ? "stim-on" : "stim-off", r3, r4, 0.0);
  if (lines.Pass()) QZ7_LOG_WARN("QZ7_FPSTEST stim on={} off={}", on_count.exchange(0), off_count.exchange(0));
}

void DumpSetting(uint8_t* base, uint32_t key, uint32_t object) {
  if (!SettingKeys().InsertNew(key)) return;
  QZ7_LOG_WARN("QZ7_FPSTEST setting key={:08X}[{} ] obj={:08X}:{}", key, WordItems(base, key, 4), object,
               WordItems(base, object, 36));
}

void DumpList(uint8_t* base, uint32_t owner) {
  static qz7::TimeGate lines(kLineIntervalMs);
  if (!lines.Pass()) return;
  const GuestObjectView active(base, owner + 1348, 8);
  const GuestObjectView incoming(base, owner + 2392, 8);
  const uint32_t begin = active.Word(0), end = active.Word(4);
  std::map<uint32_t, int> histogram;
  if (begin <= end && end - begin <= 0xFFFF && (begin >> 16) != 0 && IsGuestRangeReadable(base, begin, end - begin)) {
    const uint32_t bytes = std::min(end - begin, kListBytes);
    for (uint32_t at = 0; at + 4 <= bytes; at += 4) {
      const uint32_t element = GuestWordAt(base, begin + at);
      histogram[(element >> 16) == 0 || element > 0xFFFFFFFCu ? 0 : VtOf(base, element)] += 1;
    }
  }
  std::string text;
  for (const auto& [vt, count] : histogram) {
    char item[24];
    std::snprintf(item, sizeof(item), " %08X:%d", vt, count);
    text += item;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST list owner={:08X} active={} incoming={} vt{}", owner, (end - begin) / 4,
               (incoming.Word(4) - incoming.Word(0)) / 4, text);
}

// A member's probe of its registers, run guarded and out of line: a switched-off member
// tests a byte and jumps to the game's function.
template <void (*Probe)(PPCContext&, uint8_t*)>
[[gnu::noinline]] void RunGuarded(const char* hook, PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(hook, [&] { Probe(ctx, base); });
}

void AddUpdater(PPCContext& ctx, uint8_t* base) { RegLog(base, "add", ctx.r4.u32, ctx.r5.u32); }
void RemoveUpdater(PPCContext& ctx, uint8_t* base) { RegLog(base, "remove", ctx.r3.u32, ctx.r4.u32); }
void Enqueue(PPCContext& ctx, uint8_t* base) { EnqLog(base, "add", ctx.r3.u32, ctx.r4.u32); }
void Dequeue(PPCContext& ctx, uint8_t* base) { EnqLog(base, "remove", ctx.r3.u32, ctx.r4.u32); }
void AddComponent(PPCContext& ctx, uint8_t* base) { CompLog(base, "add", ctx.r3.u32, ctx.r4.u32, ctx.r5.u32); }
void RemoveComponent(PPCContext& ctx, uint8_t* base) { CompLog(base, "remove", ctx.r3.u32, ctx.r4.u32, 0); }
void CountKey(PPCContext& ctx, uint8_t* base) { CountMessageKey(base, ctx.r4.u32); }
void CountStimulus(PPCContext& ctx, uint8_t* base) { ProbeStimulus(base, ctx.r3.u32, ctx.r4.u32); }
void ListOwner(PPCContext& ctx, uint8_t* base) { DumpList(base, ctx.r3.u32); }

template <uint32_t Kind>
[[gnu::noinline]] void CountMessage(PPCContext& ctx, uint8_t* base) {
  RecordMessageProbe(base, Kind, ctx.r3.u32);
  if (Kind == kKeyMessageKind && words.msgprobe) RunGuarded<CountKey>("sub_832ABF30", ctx, base);
}

[[gnu::noinline]] void DumpSettingGuarded(uint8_t* base, uint32_t key, uint32_t object) {
  qz7::GuardHookWork("sub_82D76860", [&] { DumpSetting(base, key, object); });
}

[[gnu::noinline]] void SkipSleep(PPCContext& ctx) {
  qz7::GuardHookWork("sub_830320E0", [&] {
    static std::atomic<uint32_t> skipped{0};
    const uint32_t previous = skipped.fetch_add(1, std::memory_order_relaxed);
    if (previous % 1024 == 0) QZ7_LOG_WARN("QZ7_FPSTEST nosleep soldier {:08X} (count {})", ctx.r3.u32, previous + 1);
  });
  ctx.r3.u64 = 0;
}

}  // namespace

std::span<const GuestAddress> MessageProbeFunctions() { return kMessageProbeFunctions; }

void RegLog(uint8_t* base, const char* name, uint32_t value, uint32_t key_record) {
  static qz7::LogBudget lines(3001);
  if (!lines.Take()) return;
  const GuestObjectView record(base, key_record, 12);
  QZ7_LOG_WARN("QZ7_FPSTEST reg {} pass={:08X} key={:08X}{:08X} updater={:08X} tick={} stack{}", name, value - 32,
               record.Word(0), record.Word(4), record.Word(8), fps_hooks::TrackedTick(base), HostStack(2, 24));
}

void EnqLog(uint8_t* base, const char* name, uint32_t pass, uint32_t updater) {
  static qz7::LogBudget lines(6001);
  if (!lines.Take()) return;
  QZ7_LOG_WARN("QZ7_FPSTEST enq {} pass={:08X} updater={:08X} vt={:08X} tick={} stack{}", name, pass, updater,
               VtOf(base, updater), fps_hooks::TrackedTick(base), HostStack(2, 28));
}

void CompLog(uint8_t* base, const char* name, uint32_t owner, uint32_t component, uint32_t third) {
  static qz7::LogBudget lines(8001);
  if (!lines.Take()) return;
  QZ7_LOG_WARN("QZ7_FPSTEST comp {} owner={:08X} comp={:08X} vt={:08X} r5={:08X} tick={} stack{}", name, owner,
               component, VtOf(base, component), third, fps_hooks::TrackedTick(base), HostStack(2, 28));
}

void RecordMessageProbe(uint8_t* base, uint32_t kind, uint32_t object) {
  if (!words.listcand || kind >= kMessageKinds) return;
  const bool soldier = object > 0x3FFFFFFF && VtOf(base, object) == kSoldierVtable;
  (soldier ? soldier_receivers : other_receivers)[kind].fetch_add(1, std::memory_order_relaxed);
}

void FpsListCandLog() {
  if (words.msgprobe) {
    std::map<uint64_t, uint32_t> counts;
    {
      MessageKeys& keys = MessageKeyMap();
      std::lock_guard lock(keys.mutex);
      counts.swap(keys.counts);
    }
    std::string text;
    for (const auto& [key, count] : counts) {
      char item[40];
      std::snprintf(item, sizeof(item), " %08X/%08X:%u", static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key),
                    count);
      text += item;
    }
    QZ7_LOG_WARN("QZ7_FPSTEST msg{}", text);
  }
  if (words.listcand) {
    std::string text;
    for (size_t kind = 0; kind < kMessageKinds; ++kind) {
      char item[40];
      std::snprintf(item, sizeof(item), " %08X:%u/%u", kMessageProbeFunctions[kind],
                    soldier_receivers[kind].exchange(0), other_receivers[kind].exchange(0));
      text += item;
    }
    QZ7_LOG_WARN("QZ7_FPSTEST listcand soldier/other{}", text);
  }
}

void FpsStackDump(const char* name, uint32_t r3, uint32_t r4, double f1) {
  if (!words.stackdump) return;
  {
    StackDumpTimes& times = StackDumpClock();
    std::lock_guard lock(times.mutex);
    const uint64_t now = qz7::TickCount();
    const auto found = times.last_line.find(name);
    if (found == times.last_line.end()) {
      if (times.last_line.size() >= kMaxStackNames) return;
      times.last_line.emplace(name, now);
    } else if (now - found->second >= kLineIntervalMs) {
      found->second = now;
    } else {
      return;
    }
  }
  QZ7_LOG_WARN("QZ7_FPSTEST stack {} r3={:08X} r4={:08X} f1={:.5f} tid={}{}", name, r3, r4, f1, GetCurrentThreadId(),
               HostStack(1, 30));
}

// Registers an updater on a pass (r4 the pass, r5 the key record).
QZ7_HOOK(82D4FC68);
void sub_82D4FC68(PPCContext& ctx, uint8_t* base) {
  if (words.regprobe) RunGuarded<AddUpdater>(__func__, ctx, base);
  __imp__sub_82D4FC68(ctx, base);
}

// Removes an updater from a pass (r3 the pass, r4 the key record).
QZ7_HOOK(82D4F320);
void sub_82D4F320(PPCContext& ctx, uint8_t* base) {
  if (words.regprobe) RunGuarded<RemoveUpdater>(__func__, ctx, base);
  __imp__sub_82D4F320(ctx, base);
}

// Queues an updater on a pass (r3 the pass, r4 the updater).
QZ7_HOOK(82D517A8);
void sub_82D517A8(PPCContext& ctx, uint8_t* base) {
  if (words.enqprobe) RunGuarded<Enqueue>(__func__, ctx, base);
  __imp__sub_82D517A8(ctx, base);
}

// Takes a queued updater off a pass (r3 the pass, r4 the updater).
QZ7_HOOK(82D51880);
void sub_82D51880(PPCContext& ctx, uint8_t* base) {
  if (words.enqprobe) RunGuarded<Dequeue>(__func__, ctx, base);
  __imp__sub_82D51880(ctx, base);
}

// Adds a component to its owner (r3 the owner, r4 the component).
QZ7_HOOK(83037550);
void sub_83037550(PPCContext& ctx, uint8_t* base) {
  if (words.compprobe) RunGuarded<AddComponent>(__func__, ctx, base);
  __imp__sub_83037550(ctx, base);
}

// Removes a component from its owner (r3 the owner, r4 the component).
QZ7_HOOK(83037508);
void sub_83037508(PPCContext& ctx, uint8_t* base) {
  if (words.compprobe) RunGuarded<RemoveComponent>(__func__, ctx, base);
  __imp__sub_83037508(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(832A4EA0);
void sub_832A4EA0(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<0>(ctx, base);
  __imp__sub_832A4EA0(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(832A5198);
void sub_832A5198(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<1>(ctx, base);
  __imp__sub_832A5198(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(833390C0);
void sub_833390C0(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<2>(ctx, base);
  __imp__sub_833390C0(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(83339288);
void sub_83339288(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<3>(ctx, base);
  __imp__sub_83339288(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(83338600);
void sub_83338600(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<4>(ctx, base);
  __imp__sub_83338600(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(832A8988);
void sub_832A8988(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<5>(ctx, base);
  __imp__sub_832A8988(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(832A9AC8);
void sub_832A9AC8(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<6>(ctx, base);
  __imp__sub_832A9AC8(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(832AA798);
void sub_832AA798(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<7>(ctx, base);
  __imp__sub_832AA798(ctx, base);
}

// A message handler of the receiver at r3 (r4 the message with its key).
QZ7_HOOK(832ABF30);
void sub_832ABF30(PPCContext& ctx, uint8_t* base) {
  if (words.key_message) CountMessage<kKeyMessageKind>(ctx, base);
  __imp__sub_832ABF30(ctx, base);
}

// A message handler of the receiver at r3.
QZ7_HOOK(82E15AF0);
void sub_82E15AF0(PPCContext& ctx, uint8_t* base) {
  if (words.listcand) CountMessage<9>(ctx, base);
  __imp__sub_82E15AF0(ctx, base);
}

// Switches a stimulus (on while the byte at r4 + 176 is set).
QZ7_HOOK(833E6050);
void sub_833E6050(PPCContext& ctx, uint8_t* base) {
  if (words.stimprobe) RunGuarded<CountStimulus>(__func__, ctx, base);
  __imp__sub_833E6050(ctx, base);
}

// Reads a setting by key (r4 the key; r3 on return the setting object).
QZ7_HOOK(82D76860);
void sub_82D76860(PPCContext& ctx, uint8_t* base) {
  const uint32_t key = ctx.r4.u32;
  __imp__sub_82D76860(ctx, base);
  if (words.setdump) DumpSettingGuarded(base, key, ctx.r3.u32);
}

// The update of an owner's active and incoming lists (r3 the owner).
QZ7_HOOK(82E3D420);
void sub_82E3D420(PPCContext& ctx, uint8_t* base) {
  if (words.listprobe) RunGuarded<ListOwner>(__func__, ctx, base);
  __imp__sub_82E3D420(ctx, base);
}

// Soldiers do not sleep inside their update: the call answers 0 without the game.
QZ7_HOOK(830320E0);
void sub_830320E0(PPCContext& ctx, uint8_t* base) {
  const auto caller = static_cast<uint32_t>(ctx.lr);
  if (!words.nosleep || caller < kSleepCallersFirst || caller > kSleepCallersLast) {
    __imp__sub_830320E0(ctx, base);
    return;
  }
  SkipSleep(ctx);
}
