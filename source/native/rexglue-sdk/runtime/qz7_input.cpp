// The optional mouse and stick entries and their test controls.

#include "rex/qz7_input.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// The mutex guards all of these fields. The three vectors record the calls made to the entries and
// grow until Reset clears them.
struct InputState {
  std::mutex mutex;
  int64_t dx = 0;
  int64_t dy = 0;
  bool consume_answers_zero = false;
  uint32_t next_token = 1;
  std::vector<uint32_t> consume_keys;
  std::vector<std::pair<float, float>> pulses;
  std::vector<std::pair<uint32_t, uint32_t>> scope_calls;
};

std::atomic<int> mouse_keyboard_user{0};  // asked at every aim getter call

InputState& State() {
  static InputState* const state = new InputState;  // used by module threads until exit
  return *state;
}

int64_t SaturatingAdd(int64_t sum, int32_t add) {
  // The sum is taken in 64 bits, so it cannot overflow before it is clamped: 2147483647 plus 10
  // stays 2147483647.
  return std::clamp<int64_t>(sum + add, INT32_MIN, INT32_MAX);
}

}  // namespace

#ifndef REX_QZ7_WITHOUT_INPUT_ENTRIES
namespace {

int ConsumeMouse(uint32_t key, float* dx, float* dy) {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  // Recorded before the answer is chosen, so calls answered with zero show up in ConsumeKeys too.
  state.consume_keys.push_back(key);
  // This path leaves the outputs unwritten and the pending motion in place, so a later call that
  // answers 1 still delivers it.
  if (state.consume_answers_zero) return 0;
  *dx = static_cast<float>(state.dx);
  *dy = static_cast<float>(state.dy);
  // Motion is handed out once, to whichever key asks first. A further call with no new motion
  // still returns 1, with both values 0.
  state.dx = 0;
  state.dy = 0;
  return 1;
}

// Relaxed order is enough, as no other data depends on this value; it also keeps the call free of
// the lock.
int MouseKeyboardUser() { return mouse_keyboard_user.load(std::memory_order_relaxed); }

void StickPulse(float x, float y) {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  state.pulses.emplace_back(x, y);
}

uint32_t StickPollScope(uint32_t caller_or_token) {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  // Tokens start at 1, so the first two calls get 1 and 2. Each is recorded beside the argument it
  // answered.
  const uint32_t token = state.next_token++;
  state.scope_calls.emplace_back(caller_or_token, token);
  return token;
}

}  // namespace

extern "C" {
// C linkage keeps the exported names undecorated, so they can be looked up by their plain text.
__declspec(dllexport) int rex_qz7_mouse_consume_v1(uint32_t key, float* dx, float* dy) {
  return ConsumeMouse(key, dx, dy);
}
__declspec(dllexport) int rex_qz7_mnk_user_v1() { return MouseKeyboardUser(); }
__declspec(dllexport) void rex_qz7_stick_pulse_v1(float x, float y) { StickPulse(x, y); }
__declspec(dllexport) uint32_t rex_qz7_stick_poll_scope_v1(uint32_t caller_or_token) {
  return StickPollScope(caller_or_token);
}
}
#endif

namespace rex::qz7_input_test {

void AddMouseMotion(int32_t dx, int32_t dy) {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  state.dx = SaturatingAdd(state.dx, dx);
  state.dy = SaturatingAdd(state.dy, dy);
}

void SetConsumeAnswersZero(bool zero) {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  state.consume_answers_zero = zero;
}

void SetMouseKeyboardUser(int user) { mouse_keyboard_user.store(user); }

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<uint32_t> ConsumeKeys() {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  return state.consume_keys;
}

std::vector<std::pair<float, float>> Pulses() {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  return state.pulses;
}

std::vector<std::pair<uint32_t, uint32_t>> ScopeCalls() {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  return state.scope_calls;
}

// Leaves next_token running, so tokens handed out after a reset do not repeat the earlier ones.
void Reset() {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  state.dx = 0;
  state.dy = 0;
  state.consume_answers_zero = false;
  mouse_keyboard_user.store(0);
  state.consume_keys.clear();
  state.pulses.clear();
  state.scope_calls.clear();
}

}  // namespace rex::qz7_input_test
