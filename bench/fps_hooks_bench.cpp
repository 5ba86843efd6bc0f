// What the frame-rate hooks add to a call of the game's function, in the mode string of
// the environment (FPSTEST_MODE; unset: no mode). Each hook is called through the
// module's function table as translated callers call it, on objects in steady state
// (a GameTime in mode 0 at the target rate, a timer already at the target rate), beside
// the bare translation. Run it once without FPSTEST_MODE, once with the 60 frames-per-
// second mode and once with "phys30":
//   FPSTEST_MODE=hook60,rate48,tickrate,phys30,sched,tickfix,tlhalf,aiscan,aibudget,qol60
// The diagnostics' rows (lens query, online gates, audio, delta-time probe, probe hooks)
// cost what their switches in the environment make them cost; with QZ7_AUDIO_SAMPLE_TRACE=1 and the
// runtime's diagnostics disabled, the audio hooks ask the runtime on every call. With
// QZ7_AUDIO_SAMPLE_TRACE=1 the last rows time the traced audio hooks with the runtime's
// diagnostics enabled (their per-thread statistics), the recorded events dropped between
// rounds.

#include <rex/audio.h>
#include <rex/runtime.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "call_timing.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr int kCalls = 2'000'000;
constexpr int kRounds = 9;

// The fastest round, in nanoseconds per call, beside the bare translation's; each call
// gets the starting f1 again.
bench::BesideBare NanosecondsPerCall(GuestFunction function, const PPCContext& start, uint8_t* base) {
  return bench::NanosecondsBesideBare(function, start, base, kCalls, kRounds,
                                      [&](PPCContext& ctx) { ctx.f1.f64 = start.f1.f64; });
}

void StoreBE32(uint8_t* base, uint32_t address, uint32_t value) { qz7::StoreBE32(base + address, value); }

// Rounds of a traced audio hook alternate with rounds of the bare translation; the
// runtime's recorded events are dropped before each round.
bench::BesideBare TracedAudioCall(GuestFunction function, const PPCContext& start, uint8_t* base) {
  constexpr int kTracedCalls = 100'000;
  const auto clear = [] { rex::audio::diagnostic::standin::ClearRecordedEvents(); };
  bench::BesideBare best{1e300, 1e300};
  for (int round = 0; round < kRounds; ++round) {
    best.bare = std::min(best.bare, bench::NanosecondsPerPreparedCall(bench::TableEntry(bench::kBareTranslation),
                                                                      start, base, kTracedCalls, 1,
                                                                      [](PPCContext&) {}, clear));
    best.nanoseconds = std::min(
        best.nanoseconds, bench::NanosecondsPerPreparedCall(function, start, base, kTracedCalls, 1,
                                                            [](PPCContext&) {}, clear));
  }
  return best;
}

// The game-time statistics step alone, as the game-time hook runs it after the game's call.
void StatisticsStep(PPCContext& ctx, uint8_t* base) { GameTimeStatisticsStep(base, ctx.r3.u32, 0); }

}  // namespace

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* base = runtime->memory()->virtual_membase();
  const auto rate = static_cast<uint32_t>(FpsTargetRate());
  const uint32_t settings = runtime->memory()->SystemHeapAlloc(64, 16);
  const uint32_t game_time = runtime->memory()->SystemHeapAlloc(112, 16);
  StoreBE32(base, game_time + 40, 0);
  StoreBE32(base, game_time + 44, settings);
  StoreBE32(base, game_time + 48, rate);
  const uint32_t timer = runtime->memory()->SystemHeapAlloc(64, 16);
  StoreBE32(base, timer + 4, rate == 0 ? 60 : rate);
  const uint32_t timeline = runtime->memory()->SystemHeapAlloc(1024, 16);
  const uint32_t entries = runtime->memory()->SystemHeapAlloc(120, 16);
  StoreBE32(base, timeline + 760, entries);
  StoreBE32(base, timeline + 764, entries + 120);
  for (uint32_t entry = entries; entry < entries + 120; entry += 24) StoreBE32(base, entry, 10);
  const uint32_t step = runtime->memory()->SystemHeapAlloc(32, 16);
  StoreBE32(base, step + 12, 1);
  const uint32_t frame = runtime->memory()->SystemHeapAlloc(16, 16);
  StoreBE32(base, frame + 8, 1);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x82000000;
  // The bare row; each row below takes its ratio to the bare call timed beside it.
  const double bare = NanosecondsPerCall(bench::TableEntry(bench::kBareTranslation), ctx, base).bare;
  std::printf("mode \"%s\" (T = %u)\n", FpsTestMode().c_str(), rate);
  std::printf("%-34s %7.2f ns/call\n", "bare translation call", bare);

  const struct {
    const char* name;
    GuestAddress address;
    uint32_t r3;
    uint32_t r4;
    double f1;
  } rows[] = {
      {"82EED220 game time", 0x82EED220, game_time, 0, 0.0},
      {"82EE7028 timer rate", 0x82EE7028, timer, 0, 0.0},
      {"82EE7048 timer tick", 0x82EE7048, timer, 0, 0.0},
      {"82EE70B8 timer tick", 0x82EE70B8, timer, 0, 0.0},
      {"82EE70F0 timer tick", 0x82EE70F0, timer, 0, 0.0},
      {"83A24E20 physics step (fixed)", 0x83A24E20, 0x40001000, 0, 0.0332226},
      {"82DEA590 scheduler interval", 0x82DEA590, 0, 0, 0.1},
      {"82DE9028 scheduler update", 0x82DE9028, 0, 0, 0.0},
      {"82F72A80 frame call", 0x82F72A80, 0, frame, 0.0},
      {"82F60010 worker frame call", 0x82F60010, 0, 0, 0.0},
      {"82EF54C8 timeline (tlhalf)", 0x82EF54C8, timeline, step, 0.0},
      {"83036FE0 timeline pass", 0x83036FE0, timeline, step, 0.0},
      {"82D50290 pass", 0x82D50290, timeline, 0, 0.0},
      {"82CBC970 lens query read", 0x82CBC970, settings, 0, 0.0},
      {"832279A0 online user gate", 0x832279A0, settings, 0, 0.0},
      {"83396DF0 online menu gate", 0x83396DF0, settings, 0, 0.0},
      {"83870960 audio voice processing", 0x83870960, settings, 0, 0.0},
      {"838A6780 audio voice worker", 0x838A6780, settings, 0, 0.0},
      {"82E300E0 audio decode step", 0x82E300E0, settings, settings, 0.0},
      {"82CE1D80 delta-time probe wrapper", 0x82CE1D80, settings, 0, 0.0},
      {"82D4FC68 updater registration probe", 0x82D4FC68, settings, settings, 0.0},
      {"832ABF30 message probe (kind 8)", 0x832ABF30, settings, settings, 0.0},
      {"833E6050 stimulus probe", 0x833E6050, settings, settings, 0.0},
      {"82D76860 setting probe", 0x82D76860, settings, settings, 0.0},
      {"830320E0 sleep switch", 0x830320E0, settings, 0, 0.0},
  };
  for (const auto& row : rows) {
    PPCContext call = ctx;
    call.r3.u64 = row.r3;
    call.r4.u64 = row.r4;
    call.f1.f64 = row.f1;
    const bench::BesideBare cost = NanosecondsPerCall(bench::TableEntry(row.address), call, base);
    std::printf("%-34s %7.2f ns/call  (%.2fx)\n", row.name, cost.nanoseconds, cost.nanoseconds / cost.bare);
  }
  if (GameTimeStatisticsOn()) {
    PPCContext call = ctx;
    call.r3.u64 = game_time;
    const bench::BesideBare step = NanosecondsPerCall(&StatisticsStep, call, base);
    std::printf("%-34s %7.2f ns/call  (%.2fx)\n", "  82EED220's statistics step", step.nanoseconds,
                step.nanoseconds / step.bare);
  }
  if (qz7::EnvStartsWithOne(L"QZ7_AUDIO_SAMPLE_TRACE", 4)) {
    rex::audio::diagnostic::standin::SetEnabled(true);
    for (const auto& [name, address] : {std::pair{"83870960 voice processing, traced", 0x83870960u},
                                        std::pair{"838A6780 voice worker, traced", 0x838A6780u}}) {
      PPCContext call = ctx;
      call.r3.u64 = settings;
      const bench::BesideBare cost = TracedAudioCall(bench::TableEntry(address), call, base);
      std::printf("%-34s %7.2f ns/call  (%.2fx)\n", name, cost.nanoseconds, cost.nanoseconds / cost.bare);
    }
  }
  return 0;
}
