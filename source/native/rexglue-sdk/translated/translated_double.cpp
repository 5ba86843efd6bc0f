/*
 * Stands in for a translated function: it counts a call, then runs the programmed behaviour or,
 * without one, the standing one. Program fills the shared state under its lock and then raises
 * programmed_, so a thread that sees the flag also finds the behaviour. Until then Run takes no
 * lock and records no registers.
 */
#include "rex/translated.h"

namespace rex::translated {

TranslatedDouble::Programming& TranslatedDouble::programming() {
  Programming* existing = programming_.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  auto* created = new Programming;
  // Two threads may both allocate. The loser's exchange loads the winner's pointer into
  // `existing`, so it deletes its own object and both use the same one.
  if (!programming_.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
    delete created;
    return *existing;
  }
  return *created;
}

void TranslatedDouble::Run(PPCContext& ctx, uint8_t* base) {
  call_count_.fetch_add(1, std::memory_order_relaxed);
  if (!programmed_.load(std::memory_order_acquire)) {
    if (standing_ != nullptr) standing_(ctx, base);
    return;
  }
  Programming& state = programming();
  Behaviour behaviour;
  {
    std::lock_guard lock(state.mutex);
    // Registers are copied before the behaviour can change them. The calls add up across Program
    // until Reset clears them.
    if (state.recording == Recording::kRegisters) state.calls.push_back(ctx);
    // A copy runs outside the lock, so the behaviour may call this double, Program or Reset
    // without a deadlock.
    behaviour = state.behaviour;
  }
  if (behaviour) {
    behaviour(ctx, base);
  } else if (standing_ != nullptr) {
    standing_(ctx, base);
  }
}

void TranslatedDouble::Program(Behaviour behaviour, Recording recording) {
  Programming& state = programming();
  {
    std::lock_guard lock(state.mutex);
    state.behaviour = std::move(behaviour);
    state.recording = recording;
  }
  programmed_.store(true, std::memory_order_release);
}

void TranslatedDouble::Reset() {
  programmed_.store(false, std::memory_order_release);
  Programming& state = programming();
  std::lock_guard lock(state.mutex);
  state.behaviour = nullptr;
  state.recording = Recording::kRegisters;
  state.calls.clear();
  call_count_.store(0, std::memory_order_relaxed);
}

std::vector<PPCContext> TranslatedDouble::calls() const {
  const Programming* state = programming_.load(std::memory_order_acquire);
  // A double that was never programmed or reset has no state and so no recorded calls, though its
  // call count may be above zero.
  if (state == nullptr) return {};
  std::lock_guard lock(state->mutex);
  return state->calls;
}

}  // namespace rex::translated
