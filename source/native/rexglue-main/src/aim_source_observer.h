#pragma once

#include <rex/ppc_context.h>
#include <rex/qz7_input.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "formats/native_mouse.h"
#include "aim_source_observer_json.h"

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

// Once per process: the environment's settings, then the settings poller thread.
void NativeMouseStart();
// The poller thread's body (never returns): native-mouse.json every 500 ms, F3/F4 (when
// `sensitivity_keys`), F2 and F12 every 25 ms.
void StartSettingsPoller(bool sensitivity_keys);

// The runtime's optional entries, looked up once; null where missing.
struct MouseEntries {
  RexQz7MouseConsumeV1 consume = nullptr;
  RexQz7MnkUserV1 mnk_user = nullptr;
  RexQz7StickPulseV1 stick_pulse = nullptr;
  RexQz7StickPollScopeV1 stick_poll_scope = nullptr;
};
const MouseEntries& RuntimeMouseEntries();
