// Physics at its designed rate when the game runs faster: "phys30" drops every second
// fixed step of each world; "phys" with "srv30" shortens the steps of fast worlds.

#include <cmath>
#include <map>
#include <mutex>

#include "fps_experiment/hooks.h"

namespace {

constexpr double kFixedStep = 0.0332226;
constexpr double kFixedStepTolerance = 0.0001;
constexpr uint64_t kWindowMs = 1000;
constexpr float kFastWorld = 45.0f;
constexpr int kWorldLines = 40;

struct WorldRate {
  uint64_t window_start = 0;
  uint32_t steps = 0;
  float steps_per_second = 0.0f;
};

std::mutex parity_mutex;
std::map<uint32_t, uint32_t> PhysWorldParity;  // guarded by parity_mutex
std::mutex rate_mutex;
std::map<uint32_t, WorldRate> PhysWorldRate;  // guarded by rate_mutex
int world_lines = 0;                          // guarded by rate_mutex

bool IsFixedStep(double step) { return std::fabs(step - kFixedStep) < kFixedStepTolerance; }

// True for the 2nd, 4th ... fixed step of the world.
bool DropsStep(uint32_t world) {
  std::lock_guard lock(parity_mutex);
  return (PhysWorldParity[world]++ & 1) != 0;
}

// The world's measured steps per second, after counting this step.
float MeasureWorld(uint32_t world) {
  const uint64_t now = qz7::TickCount();
  std::lock_guard lock(rate_mutex);
  WorldRate& rate = PhysWorldRate[world];
  if (rate.window_start == 0) rate.window_start = now;
  ++rate.steps;
  const uint64_t elapsed = now - rate.window_start;
  if (elapsed >= kWindowMs) {
    rate.steps_per_second = static_cast<float>(rate.steps * 1000.0 / static_cast<double>(elapsed));
    if (world_lines < kWorldLines) {
      ++world_lines;
      QZ7_LOG_WARN("QZ7_FPSTEST physworld {:08X} {:.1f} steps/s", world, rate.steps_per_second);
    }
    rate.window_start = now;
    rate.steps = 0;
  }
  return rate.steps_per_second;
}

// The mode's words, read once at load into plain globals: the hook tests them first.
const float rate = FpsTargetRate();
const bool phys = rate > 0.0f && FpsModeHas("phys");
const bool halving = rate > 30.0f && FpsModeHas("phys30");
const bool scaling = phys && !FpsModeHas("phys30") && FpsModeHas("srv30");

// A fixed step under "phys30" or "srv30", out of line: true when the step is dropped.
[[gnu::noinline]] bool DropOrScaleStep(PPCContext& ctx) {
  const uint32_t world = ctx.r3.u32;
  bool drop = false;
  float steps_per_second = 0.0f;
  qz7::GuardHookWork("sub_83A24E20", [&] {
    if (halving) drop = DropsStep(world);
    if (!drop && scaling) steps_per_second = MeasureWorld(world);
  });
  if (drop) return true;
  if (steps_per_second > kFastWorld) ctx.f1.f64 = ctx.f1.f64 * 30.0 / rate;
  return false;
}

}  // namespace

// The physics world step (r3 the world, f1 the step in seconds).
QZ7_HOOK(83A24E20);
void sub_83A24E20(PPCContext& ctx, uint8_t* base) {
  if ((halving || scaling) && IsFixedStep(ctx.f1.f64) && DropOrScaleStep(ctx)) return;
  __imp__sub_83A24E20(ctx, base);
}
