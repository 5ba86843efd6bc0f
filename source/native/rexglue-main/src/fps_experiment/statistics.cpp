// Game time statistics: per GameTime object updates, ticks and time steps; for the
// followed object a histogram of ticks per update, the simulated time and ("posframe")
// how far the probed soldier moves per tick; with "ticks" the 5-second report, which is
// also the clock of the other periodic reports.

#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "fps_experiment/dtprobe.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/hooks.h"
#include "fps_experiment/monitor.h"
#include "fps_experiment/probe_hooks.h"
#include "toolkit/guest_access.h"

// Gathers figures after each GameTime update, with one mutex around all the totals. A step adds to
// the updated object's entry; if the object is the followed one, it also feeds the histogram, the
// simulated time and the movement averages. The first object seen in mode 2 becomes the followed
// one, published in TrackedGameTime for other code to read. The reports are written from within a
// step when their interval is over, so they stop when the updates do.
std::atomic<uint32_t> ProbedSoldier{0};

namespace {

constexpr uint32_t kGameTimeBytes = 112;  // through the running time at +104
constexpr size_t kMaxGameTimes = 4096;
constexpr uint64_t kReportIntervalMs = 5000;
constexpr uint64_t kPosFrameIntervalMs = 1000;
constexpr uint32_t kDumpAddresses[] = {0x4098EA20, 0x4098ED20};
constexpr uint32_t kDumpBytes = 320;

struct GameTimeEntry {
  uint32_t updates = 0;
  uint32_t ticks = 0;
  double dt88_sum = 0;
  double dt80_sum = 0;
  uint32_t mode = 0;
};

// Index 0 holds the updates that advanced one tick, index 1 those that advanced two.
struct PosFrame {
  double sum[2] = {};
  uint32_t count[2] = {};
  float last[3] = {};
  uint32_t soldier = 0;
};

struct Statistics {
  std::mutex mutex;
  std::map<uint32_t, GameTimeEntry> game_times;  // GameTimeStats
  uint32_t histogram[4] = {};                    // TickHistogram
  double simulated = 0;
  PosFrame pos_frame;
  uint64_t last_pos_frame = 0;
  uint64_t last_ticks = 0;
  uint64_t last_game_time_line = 0;
  bool game_time_line_started = false;
  double last_running = 0;
};

Statistics& GameTimeStatistics() {
  static Statistics* const statistics = new Statistics;
  return *statistics;
}

struct StatisticsWords {
  bool posframe = FpsModeHas("posframe");
  bool ticks = FpsModeHas("ticks");
  bool framecall = FpsModeHas("framecall");
  bool gtdump = FpsModeHas("gtdump");
  float rate = FpsTargetRate();
  bool any = GameTimeStatisticsNeeded(FpsTestMode());
};

const StatisticsWords& Words() {
  static const StatisticsWords words;
  return words;
}

// A double field of an object found readable; 0 words when its page went since.
double Double(uint8_t* base, uint32_t address) {
  // The high word comes first in guest memory: 3FF00000 followed by 00000000 gives 1.0.
  return std::bit_cast<double>(uint64_t{GuestWordAt(base, address)} << 32 | GuestWordAt(base, address + 4));
}

// Averages the distance covered per update, separately for one and two ticks. Averages of 0.05 and
// 0.10 would mean the same speed per tick.
void MeasurePosFrame(uint8_t* base, Statistics& statistics, uint32_t advanced, uint64_t now) {
  PosFrame& frame = statistics.pos_frame;
  const uint32_t soldier = ProbedSoldier.load(std::memory_order_relaxed);
  // The position ends at byte 1275 of the soldier, so the limit keeps the range from wrapping.
  if (soldier != 0 && soldier <= 0xFFFFFFFFu - 1275 && IsGuestRangeReadable(base, soldier + 1264, 12)) {
    float at[3];
    for (int i = 0; i < 3; ++i) at[i] = std::bit_cast<float>(GuestWordAt(base, soldier + 1264 + 4 * i));
    // A distance needs an earlier position of the same soldier; after a change of soldier the
    // first step just stores one.
    if (soldier == frame.soldier && (advanced == 1 || advanced == 2)) {
      double squares = 0;
      for (int i = 0; i < 3; ++i) {
        const float difference = at[i] - frame.last[i];
        squares += static_cast<double>(difference) * difference;
      }
      const double distance = std::sqrt(squares);
      // Leaves out standing still and jumps of a unit or more, which would distort the average.
      if (distance > 0.0001 && distance < 1.0) {
        frame.sum[advanced - 1] += distance;
        frame.count[advanced - 1] += 1;
      }
    }
    // Stored for every tick count, including 0 and 3, so the next distance covers a single update.
    for (int i = 0; i < 3; ++i) frame.last[i] = at[i];
    frame.soldier = soldier;
  }
  if (now - statistics.last_pos_frame < kPosFrameIntervalMs) return;
  statistics.last_pos_frame = now;
  if (frame.count[0] != 0 || frame.count[1] != 0) {
    const auto mean = [&](int i) { return frame.count[i] == 0 ? 0.0 : frame.sum[i] / frame.count[i]; };
    QZ7_LOG_WARN("QZ7_FPSTEST posframe 1tick frames={} avg={:.5f} | 2tick frames={} avg={:.5f}", frame.count[0],
                 mean(0), frame.count[1], mean(1));
  }
  frame.sum[0] = frame.sum[1] = 0;
  frame.count[0] = frame.count[1] = 0;
}

// Gives 80 words in ten groups of eight, one group per 32 bytes.
std::string DumpText(uint8_t* base, uint32_t address) {
  if (!IsGuestRangeReadable(base, address, kDumpBytes)) return " unreadable";
  std::string text;
  for (uint32_t offset = 0; offset < kDumpBytes; offset += 4) {
    char item[16];
    std::snprintf(item, sizeof(item), "%s%08X", offset % 32 == 0 ? " | " : " ", GuestWordAt(base, address + offset));
    text += item;
  }
  return text;
}

// Runs with the statistics mutex held. It clears what it prints, so each report covers the time
// since the previous one.
void WriteTicksReport(uint8_t* base, Statistics& statistics) {
  const StatisticsWords& words = Words();
  const uint32_t followed = TrackedGameTime.load(std::memory_order_relaxed);
  // The followed object may have gone since its last update; its fields are then printed as 0.
  const bool readable = followed != 0 && fps_hooks::ReadableRegions().Holds(base, followed, kGameTimeBytes);
  const uint32_t* histogram = statistics.histogram;
  QZ7_LOG_WARN("QZ7_FPSTEST ticks/frame 0:{} 1:{} 2:{} 3+:{} sim_time_5s={:.3f} last_dt={:.5f} +48={}", histogram[0],
               histogram[1], histogram[2], histogram[3], statistics.simulated,
               readable ? Double(base, followed + 88) : 0.0, readable ? GuestWordAt(base, followed + 48) : 0u);
  statistics.simulated = 0;
  for (const auto& [game_time, entry] : statistics.game_times) {
    const bool now_readable = fps_hooks::ReadableRegions().Holds(base, game_time, kGameTimeBytes);
    QZ7_LOG_WARN("QZ7_FPSTEST gt {:08X} mode={} updates={} ticks={} dt88_sum={:.3f} dt80_sum={:.3f} +48={}", game_time,
                 entry.mode, entry.updates, entry.ticks, entry.dt88_sum, entry.dt80_sum,
                 now_readable ? GuestWordAt(base, game_time + 48) : 0u);
  }
  // Also drops objects that no longer update; those still alive get a new entry at their next
  // step.
  statistics.game_times.clear();
  FpsConstCountLog();
  FpsTimerLog(base);
  FpsListCandLog();
  if (words.framecall) {
    // exchange reads and clears in one operation, so a call counted by another thread meanwhile
    // goes into the next report instead of being lost.
    QZ7_LOG_WARN("QZ7_FPSTEST framecall step={} ticks={} multi={} worker={}", FrameCallSteps.exchange(0),
                 FrameCallTicks.exchange(0), FrameCallMulti.exchange(0), FrameCallWorker.exchange(0));
  }
  QZ7_LOG_WARN("QZ7_FPSTEST sched updates={}", SchedulerUpdates.exchange(0));
  if (words.gtdump) {
    for (const uint32_t address : kDumpAddresses)
      QZ7_LOG_WARN("QZ7_FPSTEST gtdump {:08X}{}", address, DumpText(base, address));
  }
  for (uint32_t& count : statistics.histogram) count = 0;
}

void RunStatisticsStep(uint8_t* base, uint32_t game_time, uint32_t old_tick) {
  const StatisticsWords& words = Words();
  if (!fps_hooks::ReadableRegions().Holds(base, game_time, kGameTimeBytes)) return;
  Statistics& statistics = GameTimeStatistics();
  std::lock_guard lock(statistics.mutex);
  const uint64_t now = qz7::TickCount();
  // Unsigned subtraction stays right when the counter wraps: from FFFFFFFF to 1 gives 2.
  const uint32_t advanced = GuestWordAt(base, game_time + 52) - old_tick;
  const uint32_t mode = GuestWordAt(base, game_time + 40);
  const auto found = statistics.game_times.find(game_time);
  GameTimeEntry* entry = found != statistics.game_times.end() ? &found->second : nullptr;
  // Past the limit a new object gets no entry, but the rest of the step still runs for it.
  if (entry == nullptr && statistics.game_times.size() < kMaxGameTimes) {
    entry = &statistics.game_times.emplace(game_time, GameTimeEntry{}).first->second;
  }
  if (entry != nullptr) {
    entry->updates += 1;
    entry->ticks += advanced;
    entry->dt88_sum += Double(base, game_time + 88);
    entry->dt80_sum += Double(base, game_time + 80);
    entry->mode = mode;
  }
  uint32_t followed = TrackedGameTime.load(std::memory_order_relaxed);
  if (game_time == followed || (followed == 0 && mode == 2)) {
    // The last slot collects three or more: an advance of 5 counts in slot 3.
    statistics.histogram[std::min<uint32_t>(advanced, 3)] += 1;
    if (words.posframe) MeasurePosFrame(base, statistics, advanced, now);
    // If another thread has set the followed object first, the exchange fails and loads that
    // object into followed.
    if (followed == 0 && TrackedGameTime.compare_exchange_strong(followed, game_time)) followed = game_time;
    statistics.simulated += Double(base, game_time + 88);
  }
  if (words.ticks && now - statistics.last_ticks >= kReportIntervalMs) {
    statistics.last_ticks = now;
    WriteTicksReport(base, statistics);
  }
  if (words.rate > 0.0f && game_time == TrackedGameTime.load(std::memory_order_relaxed) &&
      now - statistics.last_game_time_line >= kReportIntervalMs) {
    const double running = Double(base, game_time + 104);
    // The first pass only stores a starting point. Later, a delta of 5.000 over 5.000 s of wall
    // time means game time runs at real speed.
    if (statistics.game_time_line_started) {
      QZ7_LOG_WARN("QZ7_FPSTEST gametime {:08X} mode={} tick={:.5f} +104 delta={:.3f} over wall {:.3f} s", game_time,
                   mode, Double(base, game_time + 80), running - statistics.last_running,
                   static_cast<double>(now - statistics.last_game_time_line) / 1000.0);
    }
    statistics.game_time_line_started = true;
    statistics.last_game_time_line = now;
    statistics.last_running = running;
  }
}

}  // namespace

// "soldmon" with "stucktrace" is included because the trace prints the followed object's tick, and
// that object is chosen in the statistics step.
bool GameTimeStatisticsNeeded(std::string_view mode) {
  const auto has = [mode](std::string_view word) { return ModeHas(mode, word); };
  return TargetRateOf(mode) > 0.0f || has("ticks") || has("posframe") || has("posprobe") ||
         (has("soldmon") && has("stucktrace")) || has("regprobe") || has("enqprobe") || has("compprobe");
}

bool GameTimeStatisticsOn() { return Words().any; }

// old_tick must be the count at +52 read before the game's update, and the call must come after
// it, as the step takes the difference as the ticks advanced.
void GameTimeStatisticsStep(uint8_t* base, uint32_t game_time, uint32_t old_tick) {
  qz7::GuardHookWork("sub_82EED220", [&] { RunStatisticsStep(base, game_time, old_tick); });
}
