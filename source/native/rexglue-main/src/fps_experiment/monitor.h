#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

// The timeline and pass hooks and the state they share with the soldier update monitor.

// The monitor mutex: guards the soldier monitor's records and the two pass maps below.
std::mutex& SoldierMonitorMutex();
// Timeline object -> the pass it last ran in ("passprobe"); pass object -> calls since
// the monitor's last report. Guarded by SoldierMonitorMutex; at most 4096 keys each.
std::map<uint32_t, uint32_t>& TimelinePass();
std::map<uint32_t, uint32_t>& PassCallCounts();

// The timeline object of the innermost running timeline pass function and the pass
// object of the innermost running pass function on this thread, 0 outside; kept only
// while the mode string holds "soldmon" or "passprobe" (the pass only with "passprobe",
// its reader), both in one thread-block slot.
uint32_t CurrentTimelineOwner();
uint32_t CurrentPass();
void SetCurrentTimelineOwner(uint32_t timeline);
void SetCurrentPass(uint32_t pass);

// A soldier's class word, and the bytes of a soldier dump from its address.
inline constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
inline constexpr uint32_t kSoldierDumpBytes = 4096;
// A soldier's position: the three floats at +1264, +1268 and +1272.
struct SoldierPosition {
  float x = 0, y = 0, z = 0;
};
// The position of a soldier whose bytes through +1275 were found readable; a coordinate
// that cannot be read now reads as 0.
SoldierPosition SoldierPositionOf(uint8_t* base, uint32_t soldier);

// The guest range lies above 0xFFFF, ends within 2^32 and lies in one committed,
// accessible region (asked of the system each time).
bool IsCommittedGuestRange(uint8_t* base, uint32_t address, uint64_t size);

// "tlhalf" with T above 30: on every second call per timeline, the step at +12 of the
// step record is added to the time word of each periodic entry.
void TimelineHalfProbe(uint8_t* base, uint32_t timeline, uint32_t step);

// Timeline functions: TimelineHalfProbe, then the game's function.
void sub_82EF54C8(PPCContext& ctx, uint8_t* base);
void sub_82EF5178(PPCContext& ctx, uint8_t* base);
void sub_82EF4D20(PPCContext& ctx, uint8_t* base);
void sub_82EF5818(PPCContext& ctx, uint8_t* base);
// The timeline pass: TimelineHalfProbe, the current timeline, "passprobe" and "tlprobe".
void sub_83036FE0(PPCContext& ctx, uint8_t* base);
// The pass function: the current pass and the pass counts of "passprobe".
void sub_82D50290(PPCContext& ctx, uint8_t* base);

// The soldier update ("soldmon"): the monitor's record and probes, then the game's function.
void sub_82FC4368(PPCContext& ctx, uint8_t* base);
// Writes the soldier's first 4096 bytes to "qz7_soldier_<pid>_<soldier>_<tag>.bin" in the
// temporary folder and logs "stuckdump"; no file unless all of them are readable, and a
// failed write removes the file. True when the file was written.
bool DumpSoldier(uint8_t* base, uint32_t soldier, const char* tag);
// Soldiers the monitor keeps a record of.
size_t SoldierWatchCount();
// The monitor's soldiers in ascending address order with the time of their last update,
// and the time the copy was taken (under the monitor mutex).
struct SoldierUpdates {
  uint64_t taken = 0;
  std::vector<std::pair<uint32_t, uint64_t>> last_update;
};
SoldierUpdates CopySoldierUpdates();

// The soldier scan ("soldscan"): every 10 s each soldier of the guest heap with its
// position, speed and the seconds since the monitor saw it updated.
void SoldScan();
// F12 dumps ("f12dump", "perdump"): each press dumps the monitor's soldiers and again
// 10 s later (20 presses at most); with "perdump" every 10 s as well (60 at most).
void SoldierDumpThread();
// Dumps every soldier of the monitor that is still a readable soldier, tagged
// "f12-<number><tag>", and lists them in one line.
void DumpAllSoldiers(uint8_t* base, int32_t number, char tag);

// The soldier the position probe follows (guest address), 0 before.
extern std::atomic<uint32_t> ProbedSoldier;
// The position probe thread ("posprobe"): once the chain from the game's global 0x841350DC
// leads to a soldier, its first 4 KiB every 100 ms for 240 s into qz7_pos_<pid>.bin in
// the temporary folder; ends when the file cannot be written.
void PosProbe();
// Game time statistics, which also pick the followed object (TrackedGameTime): on with a
// target rate, "ticks" or "posframe", and whenever a reader of the followed object's tick
// runs ("posprobe", the soldier monitor's "stucktrace", "regprobe", "enqprobe", "compprobe").
bool GameTimeStatisticsNeeded(std::string_view mode);
// GameTimeStatisticsNeeded of the process's mode string.
bool GameTimeStatisticsOn();
// The step that ends each game time update: counts per GameTime object, the followed
// object's ticks per update, "posframe", the "ticks" report (also the clock of the
// delta-time, timer and frame-call reports) and the "gametime" line.
void GameTimeStatisticsStep(uint8_t* base, uint32_t game_time, uint32_t old_tick);
