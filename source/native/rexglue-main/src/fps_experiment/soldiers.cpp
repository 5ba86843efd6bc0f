// Soldier update monitor ("soldmon"): a record per updated soldier, the idle, death,
// stuck and stack probes of further mode words, and a 10-second list of the soldiers
// that were updated and those that stalled.

#include <windows.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/hooks.h"
#include "fps_experiment/monitor.h"
#include "toolkit/guest_access.h"
#include "toolkit/thread_sampler.h"

namespace {

// Hooks the soldier update and, before each original call, files the soldier in a table keyed by
// its address, then runs the probes the mode words ask for on that soldier's record. The 10-second
// scan has no thread of its own: the first update that finds the interval over runs it, drops
// entries that are no longer soldiers and lists the stalled ones. The table is shared with the
// dump and scan threads, so the hook, SoldierWatchCount and CopySoldierUpdates take
// SoldierMonitorMutex. SoldierPositionOf and DumpSoldier take no lock, which lets the probes call
// them while holding it.
constexpr uint32_t kSoldierBytes = 1280;
constexpr size_t kMaxSoldiers = 4096;
constexpr uint64_t kScanIntervalMs = 10000;
constexpr size_t kStackFrames = 20;
constexpr uint32_t kStuckRefOffsets[] = {0x3D4, 0x6F8, 0x708, 0x398, 0x3D0, 0x3DC, 0x6F4, 0x70C};
// One past the last word of the highest offset, 0x70C + 4. This lies beyond the 1280 bytes
// IsReadableSoldier covers, so LogStuckRefs tests the longer range itself.
constexpr uint32_t kStuckRefsEnd = 0x710;

// What the probes remember about one soldier between updates. Zero times mean "not happened yet",
// and last_hp starts at -1 so that a soldier first seen dead does not count as dying. updates
// restarts at every scan. dump_stage is shared: the stuck dumps take it from 0 to 2, and the death
// dump sets 3, which also ends the stuck dumps.
struct SoldierRecord {
  uint32_t updates = 0;
  uint64_t last_update = 0;
  bool stalled_listed = false;
  uint64_t stack[kStackFrames] = {};
  uint16_t stack_frames = 0;
  uint32_t stack_thread = 0;
  uint64_t trace_first = 0;
  uint32_t trace_calls = 0;
  SoldierPosition check_position;
  uint32_t check_calls = 0;
  bool run_dumped = false;
  bool stuck = false;
  uint64_t stuck_time = 0;
  uint8_t dump_stage = 0;
  float last_hp = -1.0f;
  uint64_t death_time = 0;
  SoldierPosition death_position;
  float largest_drop = 0;
  float largest_move = 0;
  bool death_reported = false;
  SoldierPosition first_seen;
  bool first_captured = false;
  SoldierPosition idle_reference;
  uint64_t idle_since = 0;
  bool moved_far = false;
  bool idle_reported = false;
};

struct Monitor {
  std::map<uint32_t, SoldierRecord> watch;
  // Soldier address to the last nonzero timeline owner seen during its update; the scan erases it
  // together with the record.
  std::map<uint32_t, uint32_t> timeline;  // SoldierTimeline
  uint64_t last_scan = 0;
};

Monitor& SoldierMonitor() {
  static Monitor* const monitor = new Monitor;
  return *monitor;
}

struct Words {
  bool soldmon = FpsModeHas("soldmon");
  bool bosslog = FpsModeHas("bosslog");
  bool idleprobe = FpsModeHas("idleprobe");
  bool deathprobe = FpsModeHas("deathprobe");
  bool stucktrace = FpsModeHas("stucktrace");
  bool soldstack = FpsModeHas("soldstack");
  bool passprobe = FpsModeHas("passprobe");
};

const Words& MonitorWords() {
  static const Words words;
  return words;
}

// Reinterprets the bits of the guest word as a float, with no numeric conversion and no range
// check: the caller must know the address is readable.
float FloatAt(uint8_t* base, uint32_t address) { return std::bit_cast<float>(GuestWordAt(base, address)); }

// The soldier's fields up to its position are readable.
bool IsReadableSoldier(uint8_t* base, uint32_t soldier) {
  return soldier >= 0x10000 && soldier <= 0xFFFFFFFFu - (kSoldierBytes - 1) &&
         IsCommittedGuestRange(base, soldier, kSoldierBytes);
}


double Seconds(uint64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

std::string StackText(const SoldierRecord& record) { return fps_hooks::StackText(record.stack, record.stack_frames); }

// Reports a living soldier that has stood still for over 20 seconds, once per standstill.
// Distances are squared and leave out the height, so 1.0 is one unit and 0.0025 is 0.05 units on
// the ground.
void ProbeIdle(uint8_t* base, uint32_t soldier, SoldierRecord& record, uint64_t now) {
  const float hp = FloatAt(base, soldier + 32);
  const float v = FloatAt(base, soldier + 152);
  const SoldierPosition at = SoldierPositionOf(base, soldier);
  if (!record.first_captured) {
    record.first_seen = at;
    record.first_captured = true;
  }
  const auto flat = [&](const SoldierPosition& from) {
    const double dx = at.x - from.x, dz = at.z - from.z;
    return dx * dx + dz * dz;
  };
  // Stays set once the soldier has been more than one unit from where it was first seen, so
  // soldiers that have not left their starting place are not reported as idle.
  if (flat(record.first_seen) > 1.0) record.moved_far = true;
  // The reference stays put while the soldier is within 0.05 units, so slow drift adds up: 0.02
  // per update in one direction passes the limit on the third update and restarts the timer.
  if (record.idle_since == 0 || flat(record.idle_reference) > 0.0025) {
    record.idle_reference = at;
    record.idle_since = now;
    record.idle_reported = false;
  } else if (hp > 0 && record.moved_far && !record.idle_reported && now - record.idle_since >= 20001) {
    record.idle_reported = true;
    QZ7_LOG_WARN("QZ7_FPSTEST idle {:08X} alive hp={:.1f} still={:.0f}s v={:.2f} pos=({:.1f},{:.1f},{:.1f})", soldier,
                 hp, Seconds(now - record.idle_since), v, at.x, at.y, at.z);
  }
}

// Follows the body for two seconds after hp falls from above zero to zero or less, keeping its
// greatest distance from the place of death and its greatest fall. Only the first death of a
// record is taken, because death_time is not cleared.
void ProbeDeath(uint8_t* base, uint32_t soldier, SoldierRecord& record, uint64_t now) {
  const float hp = FloatAt(base, soldier + 32);
  const SoldierPosition at = SoldierPositionOf(base, soldier);
  if (hp <= 0 && record.last_hp > 0 && record.death_time == 0) {
    record.death_time = now;
    record.death_position = at;
    DumpSoldier(base, soldier, "death0");
  }
  record.last_hp = hp;
  if (record.death_time == 0) return;
  if (record.dump_stage < 3 && now - record.death_time >= 1500) {
    record.dump_stage = 3;
    DumpSoldier(base, soldier, "death15");
  }
  if (record.death_reported) return;
  const SoldierPosition& died = record.death_position;
  const double dx = at.x - died.x, dy = at.y - died.y, dz = at.z - died.z;
  record.largest_move = std::max(record.largest_move, static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz)));
  // A body that rises gives a negative difference and leaves the maximum at 0; dying at y = 10.0
  // and lying at 9.4 gives 0.6.
  record.largest_drop = std::max(record.largest_drop, died.y - at.y);
  // Needs a further update after the two seconds; when updates stop earlier, ScanSoldiers writes
  // the line instead, marked no-updates.
  if (now - record.death_time >= 2000) {
    record.death_reported = true;
    QZ7_LOG_WARN("QZ7_FPSTEST death {:08X} corpse_move={:.3f} drop={:.3f} pos=({:.1f},{:.1f},{:.1f}) calls={}", soldier,
                 record.largest_move, record.largest_drop, died.x, died.y, died.z, record.trace_calls);
  }
}

void LogStuckRefs(uint8_t* base, uint32_t soldier) {
  const bool fields_readable = IsCommittedGuestRange(base, soldier, kStuckRefsEnd);
  for (const uint32_t offset : kStuckRefOffsets) {
    const uint32_t pointer = fields_readable ? GuestWordAt(base, soldier + offset) : 0;
    const uint32_t aligned = pointer & ~3u;
    std::string items;
    // Words below 0x10000 are taken as plain values, not addresses. The upper limit keeps the 64
    // bytes from wrapping: 0xFFFFFFC0 + 63 is the last guest address. A word that fails is still
    // logged, with nothing after the colon.
    if ((pointer >> 16) != 0 && aligned <= 0xFFFFFFC0u && IsCommittedGuestRange(base, aligned, 64)) {
      for (uint32_t i = 0; i < 16; ++i) {
        char item[12];
        std::snprintf(item, sizeof(item), " %08X", GuestWordAt(base, aligned + 4 * i));
        items += item;
      }
    }
    QZ7_LOG_WARN("QZ7_FPSTEST stuckref {:08X} +{:03X} -> {:08X}:{}", soldier, offset, pointer, items);
  }
}

// Compares the soldier's speed field with the ground it covers, once every 60 calls. It also logs
// every sixth call during the first 30 seconds, and writes two follow-up dumps once the soldier is
// found stuck.
void TraceStuck(uint8_t* base, uint32_t soldier, SoldierRecord& record, uint64_t now) {
  const SoldierPosition at = SoldierPositionOf(base, soldier);
  const float v = FloatAt(base, soldier + 152);
  if (record.trace_first == 0) record.trace_first = now;
  record.trace_calls += 1;
  if (now - record.trace_first <= 29999 && record.trace_calls % 6 == 0) {
    QZ7_LOG_WARN("QZ7_FPSTEST trace {:08X} t={:.2f} pos=({:.2f},{:.2f},{:.2f}) v={:.2f} tick={}", soldier,
                 Seconds(now - record.trace_first), at.x, at.y, at.z, v, fps_hooks::TrackedTick(base));
  }
  // The follow-ups come 3 and 8 seconds after the stuck finding, even if the soldier has moved
  // again, since stuck_time is not cleared.
  if (record.stuck_time != 0 && record.dump_stage <= 1 &&
      now - record.stuck_time >= (record.dump_stage == 0 ? 3000u : 8000u)) {
    DumpSoldier(base, soldier, record.dump_stage == 0 ? "stuck3" : "stuck8");
    record.dump_stage += 1;
  }
  if (record.trace_calls < record.check_calls + 60) return;
  const double dx = at.x - record.check_position.x, dz = at.z - record.check_position.z;
  const double moved = std::sqrt(dx * dx + dz * dz);
  if (moved > 2.0 && !record.run_dumped && v > 3.0f) {
    record.run_dumped = true;
    DumpSoldier(base, soldier, "run");
  }
  // A speed above 1 with less than 0.05 units covered in 60 calls means the soldier tries to move
  // but does not. At the first check, on call 60, check_calls is still 0 and there is no earlier
  // position to compare, so call 120 is the earliest finding.
  if (!record.stuck && record.check_calls != 0 && v > 1.0f && moved < 0.05) {
    record.stuck = true;
    record.stuck_time = now;
    DumpSoldier(base, soldier, "stuck");
    LogStuckRefs(base, soldier);
    QZ7_LOG_WARN("QZ7_FPSTEST stuck {:08X} v={:.2f} moved={:.3f} pos=({:.2f},{:.2f},{:.2f}) age={:.1f}s", soldier, v,
                 moved, at.x, at.y, at.z, Seconds(now - record.trace_first));
  }
  record.check_position = at;
  record.check_calls = record.trace_calls;
}

void CaptureStack(uint32_t soldier, SoldierRecord& record) {
  const bool first = record.stack_frames == 0;
  void* frames[kStackFrames] = {};
  // Skips one frame, the one making this call, so the stack starts at the callers.
  const USHORT captured = RtlCaptureStackBackTrace(1, kStackFrames, frames, nullptr);
  record.stack_frames = captured;
  for (USHORT i = 0; i < captured; ++i) record.stack[i] = reinterpret_cast<uint64_t>(frames[i]);
  record.stack_thread = GetCurrentThreadId();
  if (first && captured != 0) {
    QZ7_LOG_WARN("QZ7_FPSTEST soldstack {:08X} tid={} first-update stack{}", soldier, record.stack_thread,
                 StackText(record));
  }
}

// Runs with the monitor's mutex held by MonitorSoldier. A record with no updates since the
// previous scan counts as stalled.
void ScanSoldiers(uint8_t* base, Monitor& monitor, uint64_t now) {
  const Words& words = MonitorWords();
  uint32_t updated = 0, stalled = 0;
  std::string stalled_text;
  for (auto it = monitor.watch.begin(); it != monitor.watch.end();) {
    const uint32_t soldier = it->first;
    SoldierRecord& record = it->second;
    // The memory may have been freed or reused since the last update, so an entry stays only while
    // its first word is still the soldier class word. The range test must come first, as it makes
    // the read possible.
    if (!IsReadableSoldier(base, soldier) || GuestWordAt(base, soldier) != kSoldierVtable) {
      monitor.timeline.erase(soldier);
      it = monitor.watch.erase(it);
      continue;
    }
    if (record.death_time != 0 && !record.death_reported && now - record.death_time >= 2000) {
      record.death_reported = true;
      const SoldierPosition& died = record.death_position;
      QZ7_LOG_WARN("QZ7_FPSTEST death {:08X} corpse_move={:.3f} drop={:.3f} pos=({:.1f},{:.1f},{:.1f}) no-updates",
                   soldier, record.largest_move, record.largest_drop, died.x, died.y, died.z);
    }
    if (record.updates != 0) {
      updated += 1;
    } else if (!(record.stalled_listed && now - record.last_update > 59999)) {
      // A stalled soldier is listed at every scan until it has been silent for a minute, then left
      // out of both list and count. One that passed the minute without being listed still appears
      // once, and a new update makes it eligible again.
      stalled += 1;
      const SoldierPosition at = SoldierPositionOf(base, soldier);
      const auto owner = monitor.timeline.find(soldier);
      const uint32_t timeline = owner != monitor.timeline.end() ? owner->second : 0;
      const auto pass = TimelinePass().find(timeline);
      char item[160];
      std::snprintf(item, sizeof(item), " %08X@(%.1f,%.1f,%.1f) v=%.2f idle=%.0fs own=%08X pass=%08X", soldier, at.x,
                    at.y, at.z, FloatAt(base, soldier + 152), Seconds(now - record.last_update), timeline,
                    pass != TimelinePass().end() ? pass->second : 0u);
      stalled_text += item;
      record.stalled_listed = true;
      if (words.soldstack && record.stack_frames != 0) {
        QZ7_LOG_WARN("QZ7_FPSTEST soldstack {:08X} tid={} last-update stack{}", soldier, record.stack_thread,
                     StackText(record));
      }
    }
    // Starts the next interval. It also makes the soldier's next update number 1 again, which
    // triggers a fresh stack capture.
    record.updates = 0;
    ++it;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST soldmon updated={} stalled={}{}", updated, stalled, stalled_text);
  if (!words.passprobe) return;
  std::string passes;
  for (const auto& [pass, calls] : PassCallCounts()) {
    int owners = 0;
    // Counts the timelines assigned to this pass by going through the whole map for each pass.
    for (const auto& [timeline, its_pass] : TimelinePass()) owners += its_pass == pass ? 1 : 0;
    char item[64];
    std::snprintf(item, sizeof(item), " %08X:calls=%u,owners=%d", pass, calls, owners);
    passes += item;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST passes{}", passes);
  // Makes the next line's call counts cover one scan interval.
  PassCallCounts().clear();
}

void MonitorSoldier(uint8_t* base, uint32_t soldier) {
  const Words& words = MonitorWords();
  const uint64_t now = qz7::TickCount();
  std::lock_guard lock(SoldierMonitorMutex());
  Monitor& monitor = SoldierMonitor();
  auto found = monitor.watch.find(soldier);
  if (found == monitor.watch.end()) {
    // With a full table a new soldier is skipped altogether, until a scan has removed entries.
    if (monitor.watch.size() >= kMaxSoldiers) return;
    found = monitor.watch.emplace(soldier, SoldierRecord{}).first;
  }
  SoldierRecord& record = found->second;
  record.updates += 1;
  record.last_update = now;
  record.stalled_listed = false;
  const bool readable = IsReadableSoldier(base, soldier);
  // updates counts from the last scan, so a soldier above 900 hp is logged again in each interval
  // that brings it a second update.
  if (readable && words.bosslog && record.updates == 2 && FloatAt(base, soldier + 32) > 900.0f) {
    QZ7_LOG_WARN("QZ7_FPSTEST boss {:08X} hp={:.0f}", soldier, FloatAt(base, soldier + 32));
  }
  if (readable && words.idleprobe) ProbeIdle(base, soldier, record, now);
  if (readable && words.deathprobe) ProbeDeath(base, soldier, record, now);
  if (readable && words.stucktrace) TraceStuck(base, soldier, record, now);
  // Captures on updates 1, 17, 33 and so on of an interval, so the kept stack can be up to 15
  // updates older than last_update.
  if (words.soldstack && (record.updates & 15) == 1) CaptureStack(soldier, record);
  if (const uint32_t timeline = CurrentTimelineOwner(); timeline != 0) monitor.timeline[soldier] = timeline;
  // The first update starts the clock without scanning, as no interval has passed yet.
  if (monitor.last_scan == 0) {
    monitor.last_scan = now;
  } else if (now - monitor.last_scan >= kScanIntervalMs) {
    monitor.last_scan = now;
    ScanSoldiers(base, monitor, now);
  }
}

[[gnu::noinline]] void MonitorGuarded(uint8_t* base, uint32_t soldier) {
  qz7::GuardHookWork("sub_82FC4368", [&] { MonitorSoldier(base, soldier); });
}

}  // namespace

// Reads three consecutive floats without any check; callers test the range first.
SoldierPosition SoldierPositionOf(uint8_t* base, uint32_t soldier) {
  return {FloatAt(base, soldier + 1264), FloatAt(base, soldier + 1268), FloatAt(base, soldier + 1272)};
}

// Writes the soldier's bytes to the temporary folder, named by process, address and tag; a repeat
// with the same three replaces the earlier file. Returns true only when the complete file is on
// disk.
bool DumpSoldier(uint8_t* base, uint32_t soldier, const char* tag) {
  if (soldier < 0x10000 || soldier > 0xFFFFFFFFu - (kSoldierDumpBytes - 1) ||
      !IsCommittedGuestRange(base, soldier, kSoldierDumpBytes)) {
    return false;
  }
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD folder_length = GetTempPathW(MAX_PATH + 1, folder);
  if (folder_length == 0 || folder_length > MAX_PATH) return false;
  wchar_t name[MAX_PATH + 64] = {};
  const int length = std::swprintf(name, std::size(name), L"%lsqz7_soldier_%lu_%08X_%hs.bin", folder,
                                   static_cast<unsigned long>(GetCurrentProcessId()), soldier, tag);
  if (length <= 0 || static_cast<size_t>(length) >= std::size(name)) return false;
  uint8_t bytes[kSoldierDumpBytes];
  // Copies before the file is opened, so a soldier that vanishes after the range test leaves no
  // empty file behind.
  if (!qz7::CopyGuestBytes(base, soldier, bytes, kSoldierDumpBytes)) return false;  // the soldier went since
  std::FILE* file = _wfopen(name, L"wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes, 1, kSoldierDumpBytes, file) == kSoldierDumpBytes;
  // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
  // write and the partial file is removed.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    _wremove(name);
    return false;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST stuckdump {:08X} {}", soldier, tag);
  return true;
}

namespace fps_hooks {

uint64_t OwnModuleBase() {
  static const auto module = reinterpret_cast<uint64_t>(OwnModule());
  return module;
}

// Prints frames as hex offsets from this module's base, which stay the same wherever it is loaded:
// base 0x180000000 and frame 0x180001234 give 1234. A frame below the base wraps to a very large
// number.
std::string StackText(const uint64_t* frames, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    char item[24];
    std::snprintf(item, sizeof(item), " %llX", static_cast<unsigned long long>(frames[i] - OwnModuleBase()));
    text += item;
  }
  return text;
}

// The followed object's tick count at +52, or 0 while no object is followed.
uint32_t TrackedTick(uint8_t* base) {
  const uint32_t game_time = TrackedGameTime.load(std::memory_order_relaxed);
  return game_time != 0 ? ReadGuestWordOrZero(base, game_time + 52) : 0;
}

}  // namespace fps_hooks

size_t SoldierWatchCount() {
  std::lock_guard lock(SoldierMonitorMutex());
  return SoldierMonitor().watch.size();
}

// Copies the times out so that callers can scan memory or write files without holding up the
// soldier update. The entries come out in ascending address order, that of the map, and
// IdleSeconds' binary search depends on it.
SoldierUpdates CopySoldierUpdates() {
  SoldierUpdates updates;
  std::lock_guard lock(SoldierMonitorMutex());
  updates.taken = qz7::TickCount();
  updates.last_update.reserve(SoldierMonitor().watch.size());
  for (const auto& [soldier, record] : SoldierMonitor().watch) updates.last_update.emplace_back(soldier, record.last_update);
  return updates;
}

// The soldier update (r3 the soldier).
QZ7_HOOK(82FC4368);
// The monitor runs before the original, so the probes see the state the previous update left.
void sub_82FC4368(PPCContext& ctx, uint8_t* base) {
  if (MonitorWords().soldmon) MonitorGuarded(base, ctx.r3.u32);
  __imp__sub_82FC4368(ctx, base);
}
