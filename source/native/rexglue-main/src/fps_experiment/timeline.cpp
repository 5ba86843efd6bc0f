// Timeline and pass hooks: "tlhalf" halves the effective rate of periodic timeline
// entries at a doubled frame rate, "tlprobe" dumps timelines, "passprobe" records which
// pass runs which timeline.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/hooks.h"
#include "fps_experiment/monitor.h"
#include "toolkit/guest_access.h"

namespace {

// This thread's current timeline owner << 32 | its current pass.
const qz7::ThreadWord current_scope;

uint64_t CurrentScope() { return reinterpret_cast<uintptr_t>(current_scope.Get()); }
void SetCurrentScope(uint64_t scope) { current_scope.Set(reinterpret_cast<void*>(scope)); }

constexpr size_t kMaxKeys = 4096;
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kHalfLimit = 0x20000;
constexpr uint32_t kProbeLimit = 0x1FFFF;
constexpr uint64_t kProbeIntervalMs = 10000;
constexpr size_t kFarTextLimit = 2499;
constexpr uint32_t kUntouchedStep = 3;

// A counted map that takes no new key once it holds kMaxKeys.
template <typename Value>
Value* FindOrAdd(std::map<uint32_t, Value>& map, uint32_t key) {
  auto found = map.find(key);
  if (found != map.end()) return &found->second;
  if (map.size() >= kMaxKeys) return nullptr;
  return &map.emplace(key, Value{}).first->second;
}

struct GuardedMap {
  std::mutex mutex;
  std::map<uint32_t, uint64_t> values;
};

// Calls per timeline for "tlhalf". A full table forgets the quarter of its timelines
// called longest ago (a level's timelines go with the level), so that every new timeline
// gets its parity.
class TimelineParityTable {
 public:
  // Second, fourth, sixth... call for this timeline.
  bool IsEvenCall(uint32_t timeline) {
    std::lock_guard lock(mutex_);
    auto found = parity_.find(timeline);
    if (found == parity_.end()) {
      if (parity_.size() >= kMaxKeys) ForgetLeastRecent();
      found = parity_.emplace(timeline, Parity{}).first;
    }
    found->second.last_use = ++uses_;
    return (found->second.calls++ & 1) == 1;
  }

 private:
  static constexpr size_t kForgotten = kMaxKeys / 4;

  struct Parity {
    uint64_t calls = 0;
    uint64_t last_use = 0;  // uses_ at the timeline's last call
  };

  void ForgetLeastRecent() {
    std::vector<uint64_t> uses;
    uses.reserve(parity_.size());
    for (const auto& [timeline, parity] : parity_) uses.push_back(parity.last_use);
    std::nth_element(uses.begin(), uses.begin() + (kForgotten - 1), uses.end());
    const uint64_t newest_forgotten = uses[kForgotten - 1];
    std::erase_if(parity_, [&](const auto& entry) { return entry.second.last_use <= newest_forgotten; });
  }

  std::mutex mutex_;
  std::map<uint32_t, Parity> parity_;
  uint64_t uses_ = 0;
};

TimelineParityTable& TimelineParity() {
  static TimelineParityTable* const parity = new TimelineParityTable;
  return *parity;
}

GuardedMap& TimelineProbeClock() {
  static GuardedMap* const clock = new GuardedMap;
  return *clock;
}

// Read once at load into plain globals: the switched-off hooks test one byte and jump on.
const bool halving_on = FpsTargetRate() > 30.0f && FpsModeHas("tlhalf");
// The current timeline is kept for the soldier monitor and "passprobe", the current pass
// for "passprobe", its only reader.
const bool pass_probe_on = FpsModeHas("passprobe");
const bool keeps_owner = FpsModeHas("soldmon") || pass_probe_on;
const bool timeline_probe_on = FpsModeHas("tlprobe");
const bool timeline_pass_work = halving_on || keeps_owner || pass_probe_on || timeline_probe_on;
const bool timeline_owner_only = keeps_owner && !halving_on && !pass_probe_on && !timeline_probe_on;

struct EntryRange {
  uint32_t begin;
  uint32_t end;
};

// The frame-rate hooks' shared region cache first, so the usual call skips the
// thread-local cache behind IsGuestRangeReadable.
bool IsReadable(uint8_t* base, uint32_t address, uint32_t length) {
  return fps_hooks::ReadableRegions().Holds(base, address, length) || IsGuestRangeReadable(base, address, length);
}

bool ReadEntryRange(uint8_t* base, uint32_t timeline, EntryRange& range) {
  if (timeline > 0xFFFFFFFFu - 767 || !IsReadable(base, timeline + 760, 8)) return false;
  range = {GuestWordAt(base, timeline + 760), GuestWordAt(base, timeline + 764)};
  return range.end >= range.begin;
}

void ProbeTimeline(uint8_t* base, uint32_t timeline) {
  {
    GuardedMap& clock = TimelineProbeClock();
    std::lock_guard lock(clock.mutex);
    const uint64_t now = qz7::TickCount();
    auto found = clock.values.find(timeline);
    if (found != clock.values.end()) {
      if (now - found->second < kProbeIntervalMs) return;
      found->second = now;
    } else if (clock.values.size() < kMaxKeys) {
      clock.values.emplace(timeline, now);
    } else {
      return;
    }
  }
  EntryRange range{};
  if (!ReadEntryRange(base, timeline, range) || range.end - range.begin > kProbeLimit || (range.begin >> 16) == 0 ||
      !IsCommittedGuestRange(base, range.begin, range.end - range.begin)) {
    return;
  }
  std::map<int32_t, uint32_t> intervals;
  std::string far_entries;
  for (uint32_t at = range.begin; range.end - at >= kEntryBytes; at += kEntryBytes) {
    const auto interval = static_cast<int32_t>(GuestWordAt(base, at));
    const auto time = static_cast<int32_t>(GuestWordAt(base, at + 4));
    intervals[interval] += 1;
    if ((interval != 0 || time < -120 || time > 120) && far_entries.size() <= kFarTextLimit) {
      char item[40];
      std::snprintf(item, sizeof(item), " %08X:%d/%d", GuestWordAt(base, at + 8), interval, time);
      far_entries += item;
    }
  }
  if (range.end - range.begin <= 35 && far_entries.empty()) return;
  std::string histogram;
  for (const auto& [interval, count] : intervals) {
    char item[32];
    std::snprintf(item, sizeof(item), " %d:%u", interval, count);
    histogram += item;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST tl owner={:08X} entries={} interval_hist{} far{}", timeline,
               (range.end - range.begin) / kEntryBytes, histogram, far_entries);
}

[[gnu::noinline]] void HalveGuarded(uint8_t* base, uint32_t timeline, uint32_t step, const char* hook) {
  qz7::GuardHookWork(hook, [&] { TimelineHalfProbe(base, timeline, step); });
}

// Out of line, so the hooks jump straight on when halving is off.
[[gnu::noinline]] void HalveThenRun(PPCContext& ctx, uint8_t* base, const char* hook, GuestFunction game) {
  HalveGuarded(base, ctx.r3.u32, ctx.r4.u32, hook);
  game(ctx, base);
}

// The timeline pass with r3 as this thread's current timeline. The calls inside restore
// what they change, so the whole word is restored after.
[[gnu::noinline]] void RunAsOwner(PPCContext& ctx, uint8_t* base) {
  const uint64_t outer = CurrentScope();
  SetCurrentScope(uint64_t{ctx.r3.u32} << 32 | (outer & 0xFFFFFFFF));
  __imp__sub_83036FE0(ctx, base);
  SetCurrentScope(outer);
}

[[gnu::noinline]] void RunTimelinePass(PPCContext& ctx, uint8_t* base) {
  const uint32_t timeline = ctx.r3.u32;
  if (halving_on) HalveGuarded(base, timeline, ctx.r4.u32, "sub_83036FE0");
  if (pass_probe_on || timeline_probe_on) {
    qz7::GuardHookWork("sub_83036FE0", [&] {
      const uint32_t current_pass = CurrentPass();
      if (pass_probe_on && current_pass != 0) {
        std::lock_guard lock(SoldierMonitorMutex());
        if (uint32_t* pass = FindOrAdd(TimelinePass(), timeline)) *pass = current_pass;
      }
      if (timeline_probe_on) ProbeTimeline(base, timeline);
    });
  }
  if (keeps_owner) return RunAsOwner(ctx, base);
  __imp__sub_83036FE0(ctx, base);
}

[[gnu::noinline]] void RunPass(PPCContext& ctx, uint8_t* base) {
  const uint64_t outer = CurrentScope();
  SetCurrentScope((outer & ~uint64_t{0xFFFFFFFF}) | ctx.r3.u32);
  qz7::GuardHookWork("sub_82D50290", [&] {
    std::lock_guard lock(SoldierMonitorMutex());
    if (uint32_t* calls = FindOrAdd(PassCallCounts(), ctx.r3.u32)) *calls += 1;
  });
  __imp__sub_82D50290(ctx, base);
  SetCurrentScope(outer);
}

}  // namespace

uint32_t CurrentTimelineOwner() { return static_cast<uint32_t>(CurrentScope() >> 32); }
uint32_t CurrentPass() { return static_cast<uint32_t>(CurrentScope()); }
void SetCurrentTimelineOwner(uint32_t timeline) { SetCurrentScope(uint64_t{timeline} << 32 | CurrentPass()); }
void SetCurrentPass(uint32_t pass) { SetCurrentScope((CurrentScope() & ~uint64_t{0xFFFFFFFF}) | pass); }

std::mutex& SoldierMonitorMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::map<uint32_t, uint32_t>& TimelinePass() {
  static auto* const map = new std::map<uint32_t, uint32_t>;
  return *map;
}

std::map<uint32_t, uint32_t>& PassCallCounts() {
  static auto* const map = new std::map<uint32_t, uint32_t>;
  return *map;
}

bool IsCommittedGuestRange(uint8_t* base, uint32_t address, uint64_t size) {
  if (address <= 0xFFFF || uint64_t{address} + size > 0x100000000ull) return false;
  const uint8_t* host = qz7::GuestToHost(base, address);
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(host, &info, sizeof(info)) == 0 || info.State != MEM_COMMIT) return false;
  if ((info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
  return static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize >= host + size;
}

void TimelineHalfProbe(uint8_t* base, uint32_t timeline, uint32_t step) {
  if (!halving_on || step > 0xFFFFFFFFu - 19 || !IsReadable(base, step + 12, 8)) return;
  if (GuestWordAt(base, step + 16) == kUntouchedStep || !TimelineParity().IsEvenCall(timeline)) return;
  EntryRange range{};
  if (!ReadEntryRange(base, timeline, range) || range.end - range.begin > kHalfLimit) return;
  const uint32_t size = range.end - range.begin;
  if (size == 0 || !fps_hooks::WritableRegions().Holds(base, range.begin, size)) return;
  const uint32_t delta = GuestWordAt(base, step + 12);
  // An entry whose page went since the test reads as one-shot and takes no store.
  const FaultTolerantGuestObject entries(base, range.begin, size);
  for (uint32_t offset = 0; size - offset >= kEntryBytes; offset += kEntryBytes) {
    uint32_t interval = 0, time = 0;
    if (entries.Word(offset, &interval) && interval != 0 && entries.Word(offset + 4, &time)) {
      entries.StoreWord(offset + 4, time + delta);
    }
  }
}

// A timeline function (r3 the timeline, r4 the frame with its time step).
QZ7_HOOK(82EF54C8);
void sub_82EF54C8(PPCContext& ctx, uint8_t* base) {
  if (halving_on) return HalveThenRun(ctx, base, "sub_82EF54C8", __imp__sub_82EF54C8);
  __imp__sub_82EF54C8(ctx, base);
}

// A timeline function (r3 the timeline, r4 the frame with its time step).
QZ7_HOOK(82EF5178);
void sub_82EF5178(PPCContext& ctx, uint8_t* base) {
  if (halving_on) return HalveThenRun(ctx, base, "sub_82EF5178", __imp__sub_82EF5178);
  __imp__sub_82EF5178(ctx, base);
}

// A timeline function (r3 the timeline, r4 the frame with its time step).
QZ7_HOOK(82EF4D20);
void sub_82EF4D20(PPCContext& ctx, uint8_t* base) {
  if (halving_on) return HalveThenRun(ctx, base, "sub_82EF4D20", __imp__sub_82EF4D20);
  __imp__sub_82EF4D20(ctx, base);
}

// A timeline function (r3 the timeline, r4 the frame with its time step).
QZ7_HOOK(82EF5818);
void sub_82EF5818(PPCContext& ctx, uint8_t* base) {
  if (halving_on) return HalveThenRun(ctx, base, "sub_82EF5818", __imp__sub_82EF5818);
  __imp__sub_82EF5818(ctx, base);
}

// The timeline pass that runs a timeline's entries (r3 the timeline).
QZ7_HOOK(83036FE0);
void sub_83036FE0(PPCContext& ctx, uint8_t* base) {
  if (!timeline_pass_work) {
    __imp__sub_83036FE0(ctx, base);
    return;
  }
  if (timeline_owner_only) return RunAsOwner(ctx, base);
  RunTimelinePass(ctx, base);
}

// The pass function that runs one pass of the frame's work (r3 the pass).
QZ7_HOOK(82D50290);
void sub_82D50290(PPCContext& ctx, uint8_t* base) {
  if (!pass_probe_on) {
    __imp__sub_82D50290(ctx, base);
    return;
  }
  RunPass(ctx, base);
}
