// Scheduler interval at the target rate ("sched") and the counted frame calls.

#include "fps_experiment_hooks.h"

// Independent tallies with relaxed ordering: a reader may see FrameCallSteps raised before
// FrameCallTicks has followed.
std::atomic<uint32_t> SchedulerUpdates{0};
std::atomic<uint32_t> FrameCallSteps{0};
std::atomic<uint32_t> FrameCallTicks{0};
std::atomic<uint32_t> FrameCallMulti{0};
std::atomic<uint32_t> FrameCallWorker{0};

QZ7_HOOK(82DEA590);
void sub_82DEA590(PPCContext& ctx, uint8_t* base) {
  __imp__sub_82DEA590(ctx, base);
  static const float rate = FpsTargetRate();
  static const bool sched = rate > 0.0f && FpsModeHas("sched");
  // Scales the translation's result, so it must run after the call: at a rate of 60, f1 is halved.
  // The rate > 0 test above keeps the division from zero.
  if (sched) ctx.f1.f64 = ctx.f1.f64 * 30.0 / rate;
}

QZ7_HOOK(82DE9028);
void sub_82DE9028(PPCContext& ctx, uint8_t* base) {
  SchedulerUpdates.fetch_add(1, std::memory_order_relaxed);
  __imp__sub_82DE9028(ctx, base);
}

QZ7_HOOK(82F72A80);
void sub_82F72A80(PPCContext& ctx, uint8_t* base) {
  static const bool framecall = FpsModeHas("framecall");
  if (framecall) {
    const uint32_t frame = ctx.r4.u32 + 8;
    // An unreadable word counts as 0 ticks, though the step is still counted. Holds accepts only
    // addresses below 0xE0000000, so plain base + frame needs no GuestToHost offset.
    const uint32_t ticks = fps_hooks::ReadableRegions().Holds(base, frame, 4) ? qz7::LoadBE32(base + frame) : 0;
    FrameCallSteps.fetch_add(1, std::memory_order_relaxed);
    FrameCallTicks.fetch_add(ticks, std::memory_order_relaxed);
    if (ticks >= 2) FrameCallMulti.fetch_add(1, std::memory_order_relaxed);
  }
  __imp__sub_82F72A80(ctx, base);
}

QZ7_HOOK(82F60010);
void sub_82F60010(PPCContext& ctx, uint8_t* base) {
  static const bool framecall = FpsModeHas("framecall");
  if (framecall) FrameCallWorker.fetch_add(1, std::memory_order_relaxed);
  __imp__sub_82F60010(ctx, base);
}
