// Native mouse aim: at the human's aim getter call, the mouse motion becomes new yaw and
// pitch written with the game's own setters into the aim record the game then reads.

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "aim_source_observer/mouse_context.h"
#include "qz7_main_translated.h"
#include "toolkit/hook_toolkit.h"

namespace {

using mouse_aim::GetterCall;
using mouse_aim::IsRangeReadable;
using mouse_aim::kWeaponsVtable;
using mouse_aim::MouseThreadContext;
using mouse_aim::ReadFiniteFloat;
using mouse_aim::ReadWord;

// A getter hook and the source hook cooperate through the thread's context.call. The getter hook
// recognises the human's weapons, notes what is wanted (a mouse move, a test step or a trace
// sample) and runs the game's getter; when that getter asks for its aim record, the source hook
// finds the note, reads the angles and changes them through the setters before returning the
// record. The getter therefore sees the new angles in the same call. Outside such a getter call
// the source hook leaves the record alone, and of several getter threads only the current mouse
// owner may consume motion.
constexpr uint32_t kAimCaller = 0x82FC4CCC;
constexpr uint32_t kSourceFunction = 0x830733D8;
constexpr uint64_t kSourceLineMs = 200;
constexpr uint64_t kSampleMs = 200;
constexpr uint64_t kOwnerHandOverMs = 2000;
constexpr uint32_t kScratchStack = 768;
constexpr uint32_t kSetterStack = 512;
// Looser than the output limit kMaxPitch: a record at 1.55 is still accepted, and the next mouse
// move brings it back to 1.4835 at most.
constexpr float kMaxSourcePitch = 1.6f;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kMaxPitch = 1.48352986419518;
constexpr double kMaxMotion = 16384.0;

// Thread id of the owner, 0 while nobody has claimed the mouse. It is read and written together
// with the claim time by MouseOwnerThread, where the order of the two matters.
std::atomic<uint32_t> mouse_owner{0};
std::atomic<uint64_t> mouse_claim_time{0};
std::atomic<bool> bridge_logged{false};
qz7::LogBudget getter_samples(2400);

// Calls a game setter translation with r1 lowered, r3 the record and f1 the value, as a
// call of the source function.
void CallSetter(const PPCContext& ctx, uint8_t* base, GuestFunction setter, uint32_t record, float value) {
  // The setter runs in the middle of another guest call, so its stack pointer starts 512 bytes
  // lower. HasScratchStack tests 768 bytes, which leaves 256 of the tested bytes below that point.
  qz7::CallGuest(ctx, base, setter, kSetterStack, kSourceFunction, [&](PPCContext& call) {
    call.r3.u64 = record;
    call.f1.f64 = value;
  });
}

void LogBridgeOnce() {
  if (bridge_logged.exchange(true)) return;
  QZ7_LOG_WARN("QZ7_NATIVE_MOUSE bridge={} normal-human-original-setters; zoom scale uncalibrated",
               RuntimeMouseEntries().consume != nullptr ? "v1" : "missing: stick fallback");
}

bool HasScratchStack(MouseThreadContext& context, const PPCContext& ctx, uint8_t* base) {
  const uint32_t r1 = ctx.r1.u32;
  // The first test keeps the subtraction from wrapping: r1 = 500 would otherwise become an address
  // near 4 GiB.
  return r1 > kScratchStack - 1 && IsRangeReadable(context, base, r1 - kScratchStack, kScratchStack);
}

// The aim record and its links are whole, the stack has room and the mouse is ours.
bool MayMoveAim(MouseThreadContext& context, const PPCContext& ctx, uint8_t* base) {
  const GetterCall& call = context.call;
  // Kind 1 is the only record kind that is moved. The pitch was read by the source hook just
  // before, and readable is 0 when either angle was unreadable or not finite.
  if (call.kind != 1 || call.readable == 0 || std::fabs(call.pitch) > kMaxSourcePitch) return false;
  if (!IsRangeReadable(context, base, call.record, 40)) return false;
  // The record's link must exist and the link's own link may be 0, but each one present has to be
  // readable before a setter is handed the record.
  const uint32_t link = GuestWordAt(base, call.record + 8);
  if (link == 0 || !IsRangeReadable(context, base, link, 24)) return false;
  if (!ReadFiniteFloat(context, base, call.record + 32) || !ReadFiniteFloat(context, base, call.record + 36)) {
    return false;
  }
  const uint32_t link2 = GuestWordAt(base, link + 8);  // 0 when unreadable
  if (link2 != 0 && !IsRangeReadable(context, base, link2, 16)) return false;
  if (!HasScratchStack(context, ctx, base) || !MouseInputAllowed()) return false;
  // Motion is dropped only for this refusal; the ones above leave it gathered. Without the drop,
  // movement made over a covered HUD would turn the view once the HUD is back.
  if (!mouse_aim::LevelHudGate(context, base)) {
    DiscardMouseMotion();
    return false;
  }
  // Asked last because the question is itself a claim: a thread that fails an earlier test neither
  // takes the mouse nor renews its hold on it.
  return MouseOwnerThread();
}

void MoveAim(MouseThreadContext& context, const PPCContext& ctx, uint8_t* base) {
  if (!MayMoveAim(context, ctx, base)) return;
  LogBridgeOnce();
  const RexQz7MouseConsumeV1 consume = RuntimeMouseEntries().consume;
  float dx = 0.0f;
  float dy = 0.0f;
  // Consuming takes the motion away, so every other gate is passed before this point. Motion that
  // ComputeMouseAim then refuses is lost and not retried.
  if (consume == nullptr || consume(context.call.record, &dx, &dy) == 0 || (dx == 0.0f && dy == 0.0f)) return;
  const GetterCall& call = context.call;
  const std::optional<AimAngles> angles = ComputeMouseAim(call.yaw, call.pitch, dx, dy,
                                                          NativeMouse.radians_per_count.load(std::memory_order_relaxed),
                                                          NativeMouse.invert_y.load(std::memory_order_relaxed));
  if (!angles) return;
  // Both angles are set in this one call, computed from the values the source hook read, so the
  // pitch getter needs no move of its own.
  CallSetter(ctx, base, __imp__sub_82FBD948, call.record, angles->yaw);
  CallSetter(ctx, base, __imp__sub_82FBD970, call.record, angles->pitch);
  const uint64_t now = qz7::TickCount();
  if (AimSourceTraceSwitch && now - context.source_line_time >= kSourceLineMs) {
    context.source_line_time = now;
    // Offsets 12 and 16 are the kind 1 angles that ObserveAimSourceCall reads; an unreadable one
    // is printed as 0.
    const std::optional<uint32_t> yaw_after = ReadWord(context, base, call.record + 12);
    const std::optional<uint32_t> pitch_after = ReadWord(context, base, call.record + 16);
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE source={:08X} dx={} dy={} yaw_before={} yaw_after={} pitch_before={} pitch_after={}",
                 call.record, dx, dy, call.yaw, std::bit_cast<float>(yaw_after.value_or(0)), call.pitch,
                 std::bit_cast<float>(pitch_after.value_or(0)));
  }
}

void StepPitch(MouseThreadContext& context, const PPCContext& ctx, uint8_t* base) {
  GetterCall& call = context.call;
  if (call.kind != 1 || call.readable == 0 || std::fabs(call.pitch) > kMaxSourcePitch) {
    QZ7_LOG_WARN("QZ7_AIM_STEP rejected source={:08X} predicted={} readable={}", call.record, call.kind,
                 call.readable);
    return;
  }
  // Stepping turns downwards from 1.3 on, which keeps repeated steps in range: 1.25 goes to about
  // 1.35, and the next step returns to about 1.25.
  const float requested = call.pitch >= 1.3f ? call.pitch - 0.1f : call.pitch + 0.1f;
  if (std::fabs(requested) > kMaxSourcePitch) return;
  if (!HasScratchStack(context, ctx, base)) {
    QZ7_LOG_WARN("QZ7_AIM_STEP rejected: no guest scratch stack");
    return;
  }
  CallSetter(ctx, base, __imp__sub_82FBD970, call.record, requested);
  const std::optional<uint32_t> link = ReadWord(context, base, call.record + 8);
  const std::optional<uint32_t> after_bits = ReadWord(context, base, call.record + 16);
  // The fallback bits are a NaN, so an unreadable result fails the finite test below, is logged as
  // not valid and leaves call.pitch alone.
  const float after = std::bit_cast<float>(after_bits.value_or(0x7FC00000u));
  QZ7_LOG_WARN("QZ7_AIM_STEP original_setter=82FBD970 source={:08X} linked={:08X} pitch_before={} requested={} "
               "pitch_after={} valid={}",
               call.record, link.value_or(0), call.pitch, requested, after, std::isfinite(after));
  // The trace sample taken after the getter prints this field, so it shows the stepped pitch.
  // MoveAim does not update it, and there the sample shows the angles from before the move.
  if (std::isfinite(after)) call.pitch = after;
}

// A trace sample of the human's getter: at most every 200 ms per thread and axis, at
// most 2400 in the run.
bool SampleDue(MouseThreadContext& context, int axis) {
  if (!AimSourceTraceSwitch) return false;
  const uint64_t now = qz7::TickCount();
  // The interval is tested before the budget, so calls that come too early spend none of the 2400
  // samples. The time is stamped only when a sample is granted.
  if (context.sampled[axis] && now - context.sample_time[axis] < kSampleMs) return false;
  if (!getter_samples.Take()) return false;
  context.sampled[axis] = true;
  context.sample_time[axis] = now;
  return true;
}

const char* KindName(const GetterCall& seen) {
  // Kind carries no meaning until the source hook has run inside this getter, hence the test of
  // seen first.
  if (seen.seen == 0) return "other";
  return seen.kind == 1 ? "predicted" : seen.kind == 0 ? "interpolated" : "other";
}

void TraceGetter(const MouseThreadContext& context, const GetterCall& seen, int axis, float returned,
                 uint32_t caller) {
  QZ7_LOG_WARN("QZ7_AIM_SOURCE axis={} soldier={:08X} weapons={:08X} weapon={:08X} source={:08X} kind={} readable={} "
               "yaw={} pitch={} returned={} caller={:08X}",
               axis == 0 ? "yaw" : "pitch", context.soldier, context.weapons, seen.weapon, seen.record,
               KindName(seen), seen.readable != 0, seen.yaw, seen.pitch, returned, caller);
}

// The hook and mouse times are taken only with the aim trace: a counter read costs 100 to
// 200 ns under Wine, as much as the human's whole getter call.
uint64_t TimerStart() { return AimSourceTraceSwitch ? qz7::PerformanceCounter() : 0; }
void AddTicks(std::atomic<uint64_t>& total, uint64_t since) {
  if (AimSourceTraceSwitch) total.fetch_add(qz7::PerformanceCounter() - since, std::memory_order_relaxed);
}

// The game asks the aim angle of the human's own weapons: the step test, direct mouse
// and the trace sample run inside the getter, where the source hook meets the aim record.
void HumanGetterCall(PPCContext& ctx, uint8_t* base, int axis, GuestFunction getter, MouseThreadContext& context) {
  const uint64_t start = TimerStart();
  AimPerf.human_calls.fetch_add(1, std::memory_order_relaxed);
  LogPerf();
  // Read before the getter runs, as the call can change the link register and the trace line below
  // still needs the caller.
  const auto caller = static_cast<uint32_t>(ctx.lr);
  // Only the yaw getter's call from this one place can start a move or a step; other calls of
  // either getter can at most be sampled.
  const bool yaw_from_aim = axis == 0 && caller == kAimCaller;
  bool step = false;
  bool direct = false;
  if (yaw_from_aim) {
    static const bool step_test = qz7::EnvPresent(L"QZ7_AIM_SOURCE_STEP");
    if (step_test) {
      const bool down = GameWindowInFront.load(std::memory_order_relaxed) && qz7::IsKeyDown(0x71);
      // Acts on the press, so a held key steps once. A window that leaves the front counts as a
      // release, and coming back with the key still down steps again.
      step = down && !context.step_key_down;
      context.step_key_down = down;
    }
    if (NativeMouseSwitch) {
      // Reached on every such call, with the once-per-process rule inside it, so the settings
      // poller starts with the first human aim call and not at load.
      NativeMouseStart();
      direct = DirectMouse.load(std::memory_order_relaxed);
    }
  }
  const bool sample = SampleDue(context, axis);
  // With nothing requested the getter runs without in_getter set, and the source hook then returns
  // at once.
  if (!step && !direct && !sample) {
    AddTicks(AimPerf.hook_ticks, start);
    getter(ctx, base);
    return;
  }
  // The source hook reports through context.call, so it starts empty and is copied out before the
  // old state returns. That state has in_getter 0, as nested calls never get here, so restoring it
  // also closes the window for the source hook.
  const GetterCall saved = context.call;
  context.call = GetterCall{};
  context.call.in_getter = 1;
  context.call.step_request = step ? 1 : 0;
  context.call.direct_request = direct ? 1 : 0;
  // Booked before the getter runs, so the game's own time is not counted as hook time. The mouse
  // move inside it goes to mouse_ticks.
  AddTicks(AimPerf.hook_ticks, start);
  getter(ctx, base);
  const GetterCall seen = context.call;
  context.call = saved;
  if (!sample) return;
  const uint64_t after = TimerStart();
  TraceGetter(context, seen, axis, static_cast<float>(ctx.f1.f64), caller);
  AddTicks(AimPerf.hook_ticks, after);
}

// Out of line, so the switched-off getter does not pay for this frame.
[[gnu::noinline]] void ObservedGetterCall(PPCContext& ctx, uint8_t* base, int axis, const char* label,
                                          GuestFunction getter) {
  BurstDumpIfDone(base, label, static_cast<uint32_t>(ctx.lr), ctx.r3.u32, 0);
  MouseThreadContext& context = mouse_aim::ThreadContexts.Get();
  // A getter called from within an observed getter runs plain; handling it here would overwrite
  // the outer call's requests and findings.
  if (context.call.in_getter != 0) {
    getter(ctx, base);
    return;
  }
  AimPerf.calls.fetch_add(1, std::memory_order_relaxed);
  mouse_aim::RefreshLocalHuman(context, base);
  const uint32_t weapon = ctx.r3.u32;
  // The lookup can be up to 250 ms old, so the vtable is read again in case the object has gone
  // since.
  if (context.weapons == 0 || context.weapons != weapon || ReadWord(context, base, weapon) != kWeaponsVtable) {
    getter(ctx, base);
    return;
  }
  HumanGetterCall(ctx, base, axis, getter, context);
}

void HumanWeapons(PPCContext& ctx, uint8_t* base, int axis, const char* label, GuestFunction getter) {
  if (!AimSourceTraceSwitch && !NativeMouseSwitch) {
    getter(ctx, base);
    return;
  }
  ObservedGetterCall(ctx, base, axis, label, getter);
}

}  // namespace

std::optional<AimAngles> ComputeMouseAim(float yaw, float pitch, float dx, float dy, double radians_per_count,
                                         bool invert_y) {
  if (!std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
  if (std::fabs(dx) > kMaxMotion || std::fabs(dy) > kMaxMotion || std::fabs(pitch) > kMaxSourcePitch) {
    return std::nullopt;
  }
  if (!std::isfinite(radians_per_count) || radians_per_count > 0.05 || radians_per_count < 1e-5) return std::nullopt;
  // fmod keeps the sign, hence the correction after it. With 0.002 per count, yaw 0.01 and dx -10
  // give -0.01, which becomes 6.2732; yaw 6.28 and dx 10 give 6.30, which wraps to about 0.0168.
  double new_yaw = std::fmod(double{dx} * radians_per_count + yaw, kTwoPi);
  if (new_yaw < 0.0) new_yaw += kTwoPi;
  // A positive dy lowers the pitch unless inverted: from 0.5, 100 counts at 0.002 give 0.3, or 0.7
  // with inversion.
  const double new_pitch =
      std::clamp(double{dy} * radians_per_count * (invert_y ? 1.0 : -1.0) + pitch, -kMaxPitch, kMaxPitch);
  return AimAngles{static_cast<float>(new_yaw), static_cast<float>(new_pitch)};
}

bool MouseOwnerThread() {
  const uint32_t me = GetCurrentThreadId();
  uint32_t owner = mouse_owner.load();
  const uint64_t claim = mouse_claim_time.load();
  // Read after the claim, so another thread's claim is not later than it; one that is
  // (a clock read across a tick) counts as fresh.
  const uint64_t now = qz7::TickCount();
  // For a last claim at 10000 ms, other threads are refused through 11999 and may take over from
  // 12000.
  if (owner != 0 && owner != me && (claim > now || now - claim < kOwnerHandOverMs)) return false;
  if (owner != me) {
    // The claim first: a thread that sees the new owner sees its claim too.
    mouse_claim_time.store(now);
    // When several threads find the claim expired, the exchange lets one through; the others see a
    // changed owner and give up for this call.
    if (!mouse_owner.compare_exchange_strong(owner, me)) return false;
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE owner_thread={}", me);
    // The caller consumes right after this, so the call that takes the mouse over moves the aim by
    // no more than what arrived in between.
    DiscardMouseMotion();
    return true;
  }
  // The owner renews its claim on each call that gets this far, so it loses the mouse only after
  // 2000 ms without one.
  mouse_claim_time.store(now);
  return true;
}

bool MouseInputAllowed() {
  static const bool test_keys = qz7::EnvPresent(L"QZ7_TEST_KEY_FILE");
  return test_keys || GameWindowInFront.load(std::memory_order_relaxed);
}

namespace {

// Out of line, so the switched-off call does not pay for this frame.
[[gnu::noinline]] void ObserveAimSourceCall(PPCContext& ctx, uint8_t* base, uint32_t weapon, uint32_t record,
                                            uint32_t kind) {
  MouseThreadContext& context = mouse_aim::ThreadContexts.Get();
  GetterCall& call = context.call;
  if (call.in_getter == 0) return;
  qz7::GuardHookWork(__func__, [&] {
    call.weapon = weapon;
    call.record = record;
    call.kind = static_cast<uint8_t>(kind);
    call.seen = 1;
    // The low bit of kind selects the angle pair: 0 reads yaw at +4 and pitch at +8, 1 reads them
    // at +12 and +16. Record 0x40001000 with kind 1 gives 0x4000100C and 0x40001010.
    const uint32_t angles = record + 4 + 8 * (kind & 1);
    const std::optional<float> yaw = record != 0 ? ReadFiniteFloat(context, base, angles) : std::nullopt;
    const std::optional<float> pitch = record != 0 ? ReadFiniteFloat(context, base, angles + 4) : std::nullopt;
    call.readable = yaw && pitch ? 1 : 0;
    call.yaw = yaw.value_or(0.0f);
    call.pitch = pitch.value_or(0.0f);
    if (call.direct_request != 0) {
      // Cleared before the work, so a further source call within the same getter cannot move the
      // aim twice.
      call.direct_request = 0;
      const uint64_t start = TimerStart();
      MoveAim(context, ctx, base);
      AddTicks(AimPerf.mouse_ticks, start);
    }
    if (call.step_request != 0) {
      call.step_request = 0;
      StepPitch(context, ctx, base);
    }
  });
}

}  // namespace

void Qz7ObserveAimSource(PPCContext& ctx, uint8_t* base, uint32_t weapon, uint32_t record, uint32_t kind) {
  if (AimSourceTraceSwitch || NativeMouseSwitch) ObserveAimSourceCall(ctx, base, weapon, record, kind);
}

// The aim yaw getter.
QZ7_HOOK(82FF3F10);
void sub_82FF3F10(PPCContext& ctx, uint8_t* base) { HumanWeapons(ctx, base, 0, "get_yaw", __imp__sub_82FF3F10); }

// The aim pitch getter.
QZ7_HOOK(82FF3FB0);
void sub_82FF3FB0(PPCContext& ctx, uint8_t* base) { HumanWeapons(ctx, base, 1, "get_pitch", __imp__sub_82FF3FB0); }

// The weapon's aim source (r3 the weapon; r3 on return the aim record).
QZ7_HOOK(830733D8);
void sub_830733D8(PPCContext& ctx, uint8_t* base) {
  // Saved first because the call replaces r3 with the record. The observation has to follow the
  // call, when the record is known and the getter has not yet received it.
  const uint32_t weapon = ctx.r3.u32;
  if (NativeMouseSwitch) BurstDumpIfDone(base, "source", static_cast<uint32_t>(ctx.lr), weapon, 0);
  __imp__sub_830733D8(ctx, base);
  if (AimSourceTraceSwitch || NativeMouseSwitch) Qz7ObserveAimSource(ctx, base, weapon, ctx.r3.u32, 1);
}
