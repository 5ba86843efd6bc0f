// Scheduler interval at the target rate ("sched") and the counted frame calls.

#include "fps_experiment/hooks.h"

std::atomic<uint32_t> SchedulerUpdates{0};
std::atomic<uint32_t> FrameCallSteps{0};
std::atomic<uint32_t> FrameCallTicks{0};
std::atomic<uint32_t> FrameCallMulti{0};
std::atomic<uint32_t> FrameCallWorker{0};

namespace {

// The mode's words, read once at load into plain globals: the hooks test them first.
const float rate = FpsTargetRate();
const bool sched = rate > 0.0f && FpsModeHas("sched");
const bool framecall = FpsModeHas("framecall");

[[gnu::noinline]] void CountFrameCall(const PPCContext& ctx, uint8_t* base) {
  const uint32_t frame = ctx.r4.u32 + 8;
  const uint32_t ticks = fps_hooks::ReadableRegions().Holds(base, frame, 4) ? GuestWordAt(base, frame) : 0;
  FrameCallSteps.fetch_add(1, std::memory_order_relaxed);
  FrameCallTicks.fetch_add(ticks, std::memory_order_relaxed);
  if (ticks >= 2) FrameCallMulti.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The scheduler's interval (f1 on return).
QZ7_HOOK(82DEA590);
void sub_82DEA590(PPCContext& ctx, uint8_t* base) {
  __imp__sub_82DEA590(ctx, base);
  if (sched) ctx.f1.f64 = ctx.f1.f64 * 30.0 / rate;
}

// The scheduler update.
QZ7_HOOK(82DE9028);
void sub_82DE9028(PPCContext& ctx, uint8_t* base) {
  SchedulerUpdates.fetch_add(1, std::memory_order_relaxed);
  __imp__sub_82DE9028(ctx, base);
}

// The frame function (r4 + 8 the frame's tick count).
QZ7_HOOK(82F72A80);
void sub_82F72A80(PPCContext& ctx, uint8_t* base) {
  if (framecall) CountFrameCall(ctx, base);
  __imp__sub_82F72A80(ctx, base);
}

// A frame-level worker function.
QZ7_HOOK(82F60010);
void sub_82F60010(PPCContext& ctx, uint8_t* base) {
  if (framecall) FrameCallWorker.fetch_add(1, std::memory_order_relaxed);
  __imp__sub_82F60010(ctx, base);
}
