// Soldier scan ("soldscan") and soldier dumps ("f12dump", "perdump"): two threads that
// look at the game's soldiers from outside the soldier update, through the soldier
// monitor's table.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/hooks.h"
#include "fps_experiment/monitor.h"
#include "toolkit/guest_access.h"
#include "toolkit/guest_regions.h"
#include "toolkit/hook_toolkit.h"

namespace {

// Runs two endless threads that look at soldiers independently of their updates. One searches the
// guest heap for the soldier class word every 10 seconds and compares the finds with the monitor's
// update times; the other polls F12 ten times a second and dumps the soldiers the monitor knows.
// Both work from a CopySoldierUpdates snapshot, so the monitor's lock is free during the slow
// work. Since the records come from the soldier update hook, without "soldmon" the scan shows each
// soldier as -1 and the dumps find none.
constexpr uint32_t kHeapBegin = 0x40000000;
constexpr uint32_t kHeapEnd = 0x50000000;
// Candidates are tested at every 16th byte, so a soldier that starts between those steps would not
// be found.
constexpr uint32_t kScanStep = 16;
constexpr uint32_t kScannedBytes = 1280;
constexpr uint32_t kKernelPollMs = 500;
constexpr uint32_t kScanIntervalMs = 10000;
constexpr uint32_t kDumpPollMs = 100;
constexpr uint64_t kDumpIntervalMs = 10000;
constexpr int kF12 = 0x7B;
constexpr int32_t kMostPresses = 20;
constexpr int32_t kMostPeriodicDumps = 60;
// Periodic dumps are numbered 101 to 160, clear of the key presses' 1 to 20.
constexpr int32_t kFirstPeriodicNumber = 101;
constexpr size_t kListTextLimit = 2999;

struct FoundSoldier {
  uint32_t address;
  SoldierPosition at;
  float speed;
};

SoldierPosition PositionIn(const uint8_t* soldier) {
  return {fps_hooks::LoadBEF32(soldier + 1264), fps_hooks::LoadBEF32(soldier + 1268),
          fps_hooks::LoadBEF32(soldier + 1272)};
}

// The soldiers of the guest heap in address order, with their fields as the walk's copy
// held them.
std::vector<FoundSoldier> FindSoldiers(uint8_t* base) {
  std::vector<FoundSoldier> soldiers;
  const auto visit_chunk = [&](const uint8_t* copy, size_t chunk, size_t copied, const uint8_t* host) {
    // A soldier must start within the chunk, but its fields may run on into the extra bytes up to
    // copied. With chunk 0x10000 and copied 0x10500, a start at 0xFFF0 still fits, as its 1280
    // bytes end at 0x104F0.
    for (size_t at = 0; at < chunk && at + kScannedBytes <= copied; at += kScanStep) {
      if (qz7::LoadBE32(copy + at) != kSoldierVtable) continue;
      // The guest address comes from the host position, since the copy lies elsewhere.
      const uint32_t address = fps_hooks::GuestAddressOf(base, host + at);
      soldiers.push_back({address, PositionIn(copy + at), fps_hooks::LoadBEF32(copy + at + 152)});
    }
    return true;
  };
  WalkReadableRegions(base + kHeapBegin, base + kHeapEnd, RegionCut::kClipped,
                      [&](const uint8_t* begin, const uint8_t* end) {
                        ForEachCopiedChunk(begin, end, kScannedBytes, visit_chunk);
                        return true;
                      });
  return soldiers;
}

// Seconds since the monitor's last update of the soldier, -1 when it has no record.
double IdleSeconds(const SoldierUpdates& updates, uint32_t soldier) {
  // A binary search, valid because the snapshot is in address order.
  const auto found = std::lower_bound(updates.last_update.begin(), updates.last_update.end(), soldier,
                                      [](const auto& entry, uint32_t address) { return entry.first < address; });
  if (found == updates.last_update.end() || found->first != soldier) return -1.0;
  // The signed cast turns a time slightly after the snapshot into a small negative number instead
  // of a huge one. A snapshot at 25000 and an update at 21500 give 3.5.
  return static_cast<double>(static_cast<int64_t>(updates.taken - found->second)) / 1000.0;
}

// Appends an item while the list holds at most kListTextLimit bytes.
template <typename... Values>
void AppendListed(std::string& list, const char* format, Values... values) {
  // Tested before the item is added, so the last item may carry the list past the limit by up to
  // 127 characters.
  if (list.size() > kListTextLimit) return;
  char item[128];
  std::snprintf(item, sizeof(item), format, values...);
  list += item;
}

void LogSoldierScan(uint8_t* base) {
  const std::vector<FoundSoldier> soldiers = FindSoldiers(base);
  // Taken after the heap walk, so the idle times are measured at the end of the search.
  const SoldierUpdates updates = CopySoldierUpdates();
  uint32_t updated = 0;
  std::string list;
  for (const FoundSoldier& soldier : soldiers) {
    const double idle = IdleSeconds(updates, soldier.address);
    // Counts updates within the last scan interval; the -1 of a soldier without a record fails the
    // first test.
    if (idle >= 0 && idle < 10) updated += 1;
    AppendListed(list, " %08X@(%.1f,%.1f,%.1f) v=%.2f upd=%.0f", soldier.address, soldier.at.x, soldier.at.y,
                 soldier.at.z, soldier.speed, idle);
  }
  QZ7_LOG_WARN("QZ7_FPSTEST soldscan count={} updated_by_82FC4368={}{}", soldiers.size(), updated, list);
}

// A soldier whose dump bytes lie in one committed, accessible region (asked now) and
// whose class word is still the soldier's.
bool IsReadySoldier(uint8_t* base, uint32_t soldier) {
  // The limits keep the end of the range from wrapping past the last guest address, and the class
  // word is read only after the range test has passed.
  return soldier >= 0x10000 && soldier <= 0xFFFFFFFFu - (kSoldierDumpBytes - 1) &&
         IsCommittedGuestRange(base, soldier, kSoldierDumpBytes) && GuestWordAt(base, soldier) == kSoldierVtable;
}

// The F12 presses, their follow-ups and the periodic dumps of one dump thread.
class SoldierDumps {
 public:
  SoldierDumps(uint8_t* base, bool periodic) : base_(base), periodic_(periodic) {}

  // Called once per poll. It acts when the key goes from up to down, so holding F12 counts as one
  // press.
  void Pass(bool key_down, uint64_t now) {
    if (presses_ < kMostPresses && !key_was_down_ && key_down) {
      presses_ += 1;
      DumpAllSoldiers(base_, presses_, 'a');
      // A second press within 10 seconds moves the follow-up: presses at 1000 and 5000 ms give one
      // 'b' dump, at 15000, with the number of the second press.
      follow_up_ = now + kDumpIntervalMs;
    }
    if (follow_up_ != 0 && now >= follow_up_) {
      DumpAllSoldiers(base_, presses_, 'b');
      follow_up_ = 0;
    }
    // next_periodic_ starts at 0, so the first pass is already due.
    if (periodic_ && now >= next_periodic_ && periodic_dumps_ < kMostPeriodicDumps) {
      next_periodic_ = now + kDumpIntervalMs;
      // An empty table uses up the interval but not one of the 60 dumps, so waiting in a menu
      // costs none.
      if (SoldierWatchCount() != 0) {
        DumpAllSoldiers(base_, kFirstPeriodicNumber + periodic_dumps_, 'p');
        periodic_dumps_ += 1;
      }
    }
    key_was_down_ = key_down;
  }

 private:
  uint8_t* base_;
  bool periodic_;
  int32_t presses_ = 0;
  bool key_was_down_ = false;
  uint64_t follow_up_ = 0;  // 0: none
  uint64_t next_periodic_ = 0;
  int32_t periodic_dumps_ = 0;
};

}  // namespace

void SoldScan() {
  uint8_t* base = WaitForGuestBase(kKernelPollMs);
  for (;;) {
    qz7::SleepMilliseconds(kScanIntervalMs);
    LogSoldierScan(base);
  }
}

// Either "f12dump" or "perdump" starts this thread, and the key works with both; the periodic
// dumps need "perdump".
void SoldierDumpThread() {
  SoldierDumps dumps(WaitForGuestBase(kKernelPollMs), FpsModeHas("perdump"));
  for (;;) {
    qz7::SleepMilliseconds(kDumpPollMs);
    dumps.Pass(qz7::IsKeyDown(kF12), qz7::TickCount());
  }
}

// Dumps the snapshot's soldiers under a shared tag, such as f12-3a for the third press.
void DumpAllSoldiers(uint8_t* base, int32_t number, char tag) {
  const SoldierUpdates updates = CopySoldierUpdates();
  char tag_text[24];
  std::snprintf(tag_text, sizeof(tag_text), "f12-%d%c", number, tag);
  std::string list;
  for (const auto& [soldier, last_update] : updates.last_update) {
    // The lock was released after the snapshot, so a soldier may have gone by now and is tested
    // again.
    if (!IsReadySoldier(base, soldier)) continue;
    const SoldierPosition at = SoldierPositionOf(base, soldier);
    // The result is not used: the list names the ready soldiers, while DumpSoldier logs each file
    // it completes.
    DumpSoldier(base, soldier, tag_text);
    const double idle = static_cast<double>(static_cast<int64_t>(updates.taken - last_update)) / 1000.0;
    AppendListed(list, " %08X idle=%.1f@(%.1f,%.1f,%.1f)", soldier, idle, at.x, at.y, at.z);
  }
  QZ7_LOG_WARN("QZ7_FPSTEST f12dump {}{}{}", number, tag, list);
}
