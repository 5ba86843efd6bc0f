// Mounted guns steered by the mouse: each seat aim step of the human's soldier turns the
// mouse motion since the last step into a stick pulse the runtime injects; the game's
// stick reads run inside a poll scope that names the reader.

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "aim_source_observer/aim_source_observer.h"
#include "aim_source_observer/mouse_context.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/gear.h"

namespace {

// Compared with the link register on entry to the hook, so this is the address the call returns
// to, not the start of a function.
constexpr uint32_t kSeatAimCaller = 0x82FBE968;
constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
constexpr uint32_t kSeatYaw = 1152;
constexpr uint32_t kSeatPitch = 1156;
constexpr uint32_t kAnalogStickCaller = 0x82F86ABC;
constexpr uint64_t kTurretLineMs = 200;
constexpr uint32_t kTurretOnLines = 64;
constexpr uint64_t kStickLineMs = 2000;
// At sensitivity 1.0 full deflection is reached at 1 / 0.016 = 62.5 counts in one step.
constexpr double kPulsePerCount = 0.016;
constexpr double kMaxMotion = 16384.0;

// Read once at load into a plain global: the stick read runs every frame.
const bool turret_switches = qz7::EnvPresent(L"QZ7_NATIVE_MOUSE") && qz7::EnvPresent(L"QZ7_TURRET_TEST");
bool TurretSwitches() { return turret_switches; }

// TurretMouse takes this lock around the whole steering step, which also covers turret_line_time.
std::mutex turret_lock;
uint32_t last_turret = 0;    // guarded by turret_lock
bool turret_active = false;  // guarded by turret_lock
uint64_t turret_line_time = 0;

// Needs turret_lock held. The zero pulse is sent only if a turret was active, and clearing
// last_turret makes the next step treat its object as new.
void StopTurret(const MouseEntries& entries) {
  last_turret = 0;
  if (entries.stick_pulse != nullptr && turret_active) entries.stick_pulse(0.0f, 0.0f);
  turret_active = false;
}

// Reads the guest word as the bits of a float; an unreadable word, a NaN or an infinity gives no
// value.
std::optional<float> SeatAngle(uint8_t* base, uint32_t object, uint32_t offset) {
  const std::optional<uint32_t> bits = ReadAimWord(base, object + offset);
  if (!bits) return std::nullopt;
  const float value = std::bit_cast<float>(*bits);
  return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
}

// The seat step of the seat aim function, under the turret lock.
void SteerTurret(uint8_t* base, uint32_t object) {
  const MouseEntries& entries = RuntimeMouseEntries();
  if (!DirectMouse.load(std::memory_order_relaxed) || !MouseInputAllowed()) {
    StopTurret(entries);
    return;
  }
  // Motion made under a menu is thrown away here, so the gun does not swing when the level HUD
  // returns.
  if (!LevelHudGate(base)) {
    DiscardMouseMotion();
    StopTurret(entries);
    return;
  }
  // Leaves the turret state and the last pulse as they are, unlike the checks around it, which
  // stop the turret.
  if (!MouseOwnerThread()) return;
  const std::optional<float> seat_yaw = SeatAngle(base, object, kSeatYaw);
  // An unreadable first word compares unequal to the vtable, so it stops the turret just like a
  // foreign object.
  if (entries.consume == nullptr || entries.stick_pulse == nullptr || !seat_yaw ||
      ReadAimWord(base, object) != kSoldierVtable) {
    StopTurret(entries);
    return;
  }
  // Clears the pulse of the previous object before the first motion is taken for this one.
  if (object != last_turret) {
    entries.stick_pulse(0.0f, 0.0f);
    last_turret = object;
  }
  float dx = 0.0f;
  float dy = 0.0f;
  // A refused consume and values that ComputeTurretPulse rejects end the same way, with the turret
  // stopped.
  const std::optional<TurretPulse> pulse =
      entries.consume(object, &dx, &dy) != 0
          ? ComputeTurretPulse(dx, dy, NativeMouse.turret_horizontal.load(), NativeMouse.turret_vertical.load(),
                               NativeMouse.turret_invert_y.load())
          : std::nullopt;
  if (!pulse) {
    StopTurret(entries);
    return;
  }
  if (!turret_active) {
    turret_active = true;
    static qz7::LogBudget on_lines(kTurretOnLines);
    if (on_lines.Take()) {
      QZ7_LOG_WARN("QZ7_TURRET_MOUSE on control=pulse-v5 soldier={:08X} cap=1 feedback=off "
                   "diagonal=ratio-preserved separate-sensitivity=on",
                   object);
    }
  }
  // A step without motion sends nothing, not even a zero pulse, and the turret stays active.
  if (dx != 0.0f || dy != 0.0f) entries.stick_pulse(pulse->x, pulse->y);
  const uint64_t now = qz7::TickCount();
  if (now - turret_line_time >= kTurretLineMs) {
    turret_line_time = now;
    const std::optional<float> seat_pitch = SeatAngle(base, object, kSeatPitch);
    QZ7_LOG_WARN("QZ7_TURRET_MOUSE control=pulse-v5 dx={} dy={} seat_yaw={} seat_pitch={} pitch_readable={} "
                 "pulse={:.4f},{:.4f}",
                 dx, dy, *seat_yaw, seat_pitch.value_or(0.0f), seat_pitch.has_value(), pulse->x, pulse->y);
  }
}

// Analog reads and all others are counted apart, per thread. Sticks are looked at for user 0 only,
// but calls of other users still count.
void TraceStickRead(uint8_t* base, uint32_t caller, uint32_t user, uint32_t input, uint32_t result) {
  const bool analog = caller == kAnalogStickCaller;
  mouse_aim::StickReads& reads = mouse_aim::ThreadContexts.Get().stick_reads[analog ? 0 : 1];
  ++reads.calls;
  int16_t x = 0;
  int16_t y = 0;
  if (user == 0 && IsAimRangeReadable(base, input, 16)) {
    const uint32_t stick = GuestWordAt(base, input + 12);  // x, then y; 0 when unreadable now
    // The high half is x and the low half y, both signed: 0x7FFF8000 gives x 32767 and y -32768.
    x = static_cast<int16_t>(stick >> 16);
    y = static_cast<int16_t>(stick & 0xFFFF);
    if (x != 0 || y != 0) ++reads.nonzero;
  }
  const uint64_t now = qz7::TickCount();
  // Returning here keeps the counts, so each line covers all reads since the one before it.
  if (now - reads.line_time < kStickLineMs) return;
  reads.line_time = now;
  QZ7_LOG_WARN("QZ7_TURRET_INPUT caller={:08X} user={} calls={} nonzero={} rx={} ry={} result={} sink={}", caller, user,
               reads.calls, reads.nonzero, x, y, result, analog ? "analog" : "no-drain");
  reads.calls = 0;
  reads.nonzero = 0;
}

}  // namespace

// Scales both axes by one divisor, so the direction survives the cap of 1. With factors of 1.0 and
// no inversion, dx 100 and dy 50 give 1.6 and -0.8, then 1.0 and -0.5 after dividing by 1.6. For
// dx 10 alone the divisor is 1 and x stays 0.16.
std::optional<TurretPulse> ComputeTurretPulse(float dx, float dy, double horizontal, double vertical, bool invert_y) {
  if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(horizontal) || !std::isfinite(vertical)) {
    return std::nullopt;
  }
  if (horizontal > 10.0 || horizontal < 0.01 || vertical > 10.0 || vertical < 0.01) return std::nullopt;
  if (std::fabs(dx) > kMaxMotion || std::fabs(dy) > kMaxMotion) return std::nullopt;
  const double fx = double{dx} * kPulsePerCount * horizontal;
  const double fy = double{dy} * kPulsePerCount * vertical * (invert_y ? 1.0 : -1.0);
  const double largest = std::max({1.0, std::fabs(fx), std::fabs(fy)});
  return TurretPulse{static_cast<float>(fx / largest), static_cast<float>(fy / largest)};
}

// Objects other than the human's soldier leave before the lock is taken, and only the call from
// the seat aim steers.
void TurretMouse(uint8_t* base, uint32_t object, uint32_t caller) {
  if (!TurretSwitches() || object == 0 || object != HumanSoldier.load()) return;
  std::lock_guard lock(turret_lock);
  if (caller == kSeatAimCaller) SteerTurret(base, object);
}

// The seat aim step that the seat aim calls.
QZ7_HOOK(82FBDC28);
void sub_82FBDC28(PPCContext& ctx, uint8_t* base) {
  // Object and caller are saved first because the translated function may change the registers.
  const uint32_t object = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  if (NativeMouseSwitch) BurstDumpIfDone(base, "sub_82FBDC28", caller, object, 0);
  __imp__sub_82FBDC28(ctx, base);
  // Runs after the game's own step, so the seat angles it reads are those the step left behind.
  qz7::GuardHookWork(__func__, [&] { TurretMouse(base, object, caller); });
}

namespace {

// The stick read inside the runtime's poll scope, with its trace; out of line, so the
// plain stick reads do not pay for its frame.
[[gnu::noinline]] void ScopedStickRead(PPCContext& ctx, uint8_t* base, RexQz7StickPollScopeV1 scope) {
  const uint32_t user = ctx.r3.u32;
  const uint32_t input = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  // The first call names the reader and returns a token; handing the token back after the read
  // closes the scope, so the two calls must stay paired around it.
  const uint32_t token = scope(caller);
  __imp__sub_83A568F0(ctx, base);
  scope(token);
  // User and input were saved before the call, while r3 is read now because it holds the result.
  if (AimSourceTraceSwitch) qz7::GuardHookWork("sub_83A568F0", [&] { TraceStickRead(base, caller, user, input, ctx.r3.u32); });
}

}  // namespace

// The stick read of the turret input, called every frame.
QZ7_HOOK(83A568F0);
void sub_83A568F0(PPCContext& ctx, uint8_t* base) {
  MaybePreloadPartnerBundles(ctx, base);
  // With the switches off or the export absent the scope is null, and the read goes straight to
  // the game's function.
  const RexQz7StickPollScopeV1 scope = TurretSwitches() ? RuntimeMouseEntries().stick_poll_scope : nullptr;
  if (scope != nullptr) {
    ScopedStickRead(ctx, base, scope);
    return;
  }
  __imp__sub_83A568F0(ctx, base);
}
