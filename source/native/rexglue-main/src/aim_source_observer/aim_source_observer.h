#pragma once

#include <rex/ppc_context.h>
#include <rex/qz7_input.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "formats/native_mouse.h"
#include "portable/native_mouse_json.h"

// Native mouse aim: with QZ7_NATIVE_MOUSE the human aims with the mouse through the
// game's own aim setters, and with QZ7_TURRET_TEST mounted guns follow the mouse as
// stick pulses. The sensitivity and inversion come from the environment and from
// native-mouse.json, which a poller thread re-reads during play.

// The mouse settings of the process, each value in its own atomic.
class NativeMouseValues {
 public:
  NativeMouseSettings Load() const;
  void Store(const NativeMouseSettings& settings);

  std::atomic<double> radians_per_count{0.002};
  std::atomic<bool> invert_y{false};
  std::atomic<double> turret_horizontal{1.0};
  std::atomic<double> turret_vertical{1.0};
  std::atomic<bool> turret_invert_y{false};
};
extern NativeMouseValues NativeMouse;
// On: the mouse aims directly; off: the stick fallback (F2).
extern std::atomic<bool> DirectMouse;
// The foreground window belongs to this process (written by the poller every 25 ms).
extern std::atomic<bool> GameWindowInFront;
// The aim trace burst started by F12 and its end (milliseconds since boot).
extern std::atomic<bool> AimBurstOn;
extern std::atomic<uint64_t> AimBurstDeadline;
// QZ7_NATIVE_MOUSE and QZ7_AIM_SOURCE_TRACE, read once at load.
extern const bool NativeMouseSwitch;
extern const bool AimSourceTraceSwitch;

// Once per process: the environment's settings, then the settings poller thread.
void NativeMouseStart();
// The poller thread's body (never returns): native-mouse.json every 500 ms, F3/F4 (when
// `sensitivity_keys`), F2 and F12 every 25 ms; with the direct mouse on, it drops the
// motion gathered behind the window when the window comes back to the front, and the
// motion of each pass while the level HUD is covered.
void StartSettingsPoller(bool sensitivity_keys);

// native-mouse.json opened for reading as the launcher's reader opens it: shared for
// reading, writing and deletion, so a save that moves a new file over it while it is
// read goes through (the open file keeps its old bytes).
class MouseSettingsFile {
 public:
  explicit MouseSettingsFile(const std::wstring& path);
  ~MouseSettingsFile();
  MouseSettingsFile(const MouseSettingsFile&) = delete;
  MouseSettingsFile& operator=(const MouseSettingsFile&) = delete;

  // The next bytes, at most `limit`; none when the file could not be opened.
  std::string Read(size_t limit);

 private:
  void* handle_;  // INVALID_HANDLE_VALUE when not open
};

// The runtime's optional entries, looked up once; null where missing.
struct MouseEntries {
  RexQz7MouseConsumeV1 consume = nullptr;
  RexQz7MnkUserV1 mnk_user = nullptr;
  RexQz7StickPulseV1 stick_pulse = nullptr;
  RexQz7StickPollScopeV1 stick_poll_scope = nullptr;
};
const MouseEntries& RuntimeMouseEntries();
// Takes the mouse motion gathered so far and drops it (nothing without the consume
// entry), so motion gathered while a gate was closed never moves the aim later.
void DiscardMouseMotion();

// Aim of the human's weapons.
struct AimAngles {
  float yaw;
  float pitch;
};
// The soldier of the local human (0 before the first lookup), read by the turret control.
extern std::atomic<uint32_t> HumanSoldier;
// New yaw (within [0, 2 pi)) and pitch (within +-1.4835) for a motion of dx, dy counts;
// nothing for non-finite input, a motion over 16384 counts, a pitch beyond 1.6 or a
// sensitivity outside 1e-5 .. 0.05.
std::optional<AimAngles> ComputeMouseAim(float yaw, float pitch, float dx, float dy, double radians_per_count,
                                         bool invert_y);
// The calling thread owns the mouse (taken over after 2000 ms without claims). A thread
// that takes the mouse drops the motion gathered before.
bool MouseOwnerThread();
// QZ7_TEST_KEY_FILE is set or the game window is in front.
bool MouseInputAllowed();
// The level HUD is on top, asked at most every 50 ms per thread.
bool LevelHudGate(uint8_t* base);
// The usable guest range is readable (the aim code's per-thread cache of 8 regions).
bool IsAimRangeReadable(uint8_t* base, uint32_t address, uint64_t length);
// The word, when IsAimRangeReadable holds for it and it can be read now.
std::optional<uint32_t> ReadAimWord(uint8_t* base, uint32_t address);
// Inside a getter call of the human's weapons: notes the aim record and moves the aim by
// the mouse motion (kind 1) or the step test.
void Qz7ObserveAimSource(PPCContext& ctx, uint8_t* base, uint32_t weapon, uint32_t record, uint32_t kind);
// The aim yaw and pitch getters and the aim code's function that yields the aim record.
void sub_82FF3F10(PPCContext& ctx, uint8_t* base);
void sub_82FF3FB0(PPCContext& ctx, uint8_t* base);
void sub_830733D8(PPCContext& ctx, uint8_t* base);

// The local human's player, soldier and weapons component behind the game's root: the
// first local player, or with the mouse-keyboard user 1 the second user's player.
struct LocalHuman {
  uint32_t player;
  uint32_t soldier;
  uint32_t weapons;
};
std::optional<LocalHuman> FindLocalHuman(uint8_t* base, int mnk_user);

// Aim trace. A burst (F12) counts every recorded aim call by label (a text that lives
// for the process), caller, object and the object's vtable, and the first recorded call
// after the burst dumps the table; recording needs QZ7_AIM_SOURCE_TRACE.
void RecordOrDumpBurst(uint8_t* base, const char* label, uint32_t caller, uint32_t object, uint32_t value);
inline void BurstDumpIfDone(uint8_t* base, const char* label, uint32_t caller, uint32_t object, uint32_t value) {
  if (AimSourceTraceSwitch && AimBurstOn.load(std::memory_order_relaxed)) {
    RecordOrDumpBurst(base, label, caller, object, value);
  }
}
inline uint32_t FloatBits(double value) { return std::bit_cast<uint32_t>(static_cast<float>(value)); }
// The getters' performance counters, emptied by each performance line.
struct AimPerfCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> human_calls{0};
  std::atomic<uint64_t> hook_ticks{0};   // performance-counter ticks
  std::atomic<uint64_t> mouse_ticks{0};  // performance-counter ticks
  std::atomic<uint64_t> line_time{0};    // ms of the last line
};
extern AimPerfCounters AimPerf;
// Every 5000 ms, by the call that wins the line's time: "QZ7_AIM_PERF ...".
void LogPerf();
// The aim setters, the aim update functions that take yaw and pitch, and the seat aim
// function: traced only.
void sub_82FBD948(PPCContext& ctx, uint8_t* base);
void sub_82FBD970(PPCContext& ctx, uint8_t* base);
void sub_82FBDBC8(PPCContext& ctx, uint8_t* base);
void sub_82FBFC70(PPCContext& ctx, uint8_t* base);
void sub_82FBFD28(PPCContext& ctx, uint8_t* base);
void sub_82FBE8D0(PPCContext& ctx, uint8_t* base);

// Mounted guns.
struct TurretPulse {
  float x;
  float y;
};
// The stick deflection for a motion: 0.016 per count times the sensitivity, y upwards
// unless inverted, scaled down together so that neither exceeds 1; nothing for
// non-finite input, a motion over 16384 counts or a sensitivity outside 0.01 .. 10.
std::optional<TurretPulse> ComputeTurretPulse(float dx, float dy, double horizontal, double vertical, bool invert_y);
// After a seat aim step of `object` called from `caller`: the mouse steers the human's
// turret (QZ7_NATIVE_MOUSE and QZ7_TURRET_TEST).
void TurretMouse(uint8_t* base, uint32_t object, uint32_t caller);
// The seat aim step and the game's stick read (partner-gear preload, poll scope, trace).
void sub_82FBDC28(PPCContext& ctx, uint8_t* base);
void sub_83A568F0(PPCContext& ctx, uint8_t* base);
