// The voice worker hook: flush-to-zero around the game's voice worker, the worker's
// statistics and the voice profiler's slot of the thread.

#include <windows.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "audio_budget/audio_budget.h"
#include "audio_budget/hook_state.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

using namespace audio_hooks;

namespace {

constexpr uint32_t kFlushToZeroBits = 0x8040;  // flush-to-zero and denormals-are-zero

// Read once at load into a plain global: the untraced hook tests it on every call.
const bool voice_flush_to_zero = AudioSwitchOn(L"QZ7_AUDIO_VOICE_FTZ");

// Flush-to-zero around the voice worker: set before the call; afterwards the two bits
// follow the guest's FPSCR image.
class FlushToZeroScope {
 public:
  explicit FlushToZeroScope(bool on) : on_(on) {
    if (on_) _mm_setcsr(_mm_getcsr() | kFlushToZeroBits);
  }
  void Restore(const PPCContext& ctx) {
    if (on_) _mm_setcsr((_mm_getcsr() & ~kFlushToZeroBits) | (static_cast<uint32_t>(ctx.fpscr) & kFlushToZeroBits));
  }

 private:
  bool on_;
};

// The thread's profiler slot: the first free one, claimed once; -1 when none.
int ClaimProfilerSlot() {
  const uint32_t id = GetCurrentThreadId();
  for (size_t i = 0; i < kVoiceProfilerSlots; ++i) {
    uint32_t free = 0;
    if (!VoiceProfilerSlots[i].thread_id.compare_exchange_strong(free, id)) continue;
    HANDLE handle = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, id);
    VoiceProfilerSlots[i].handle.store(handle, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void SetProfilerActive(int slot, uint32_t active) {
  if (slot >= 0) VoiceProfilerSlots[slot].active.store(active, std::memory_order_release);
}

}  // namespace

// Values: 0 r3 after (1 when 0), 1 calls, 2 total, 3 largest, 4 nested, 5 largest nested
// (us), 6 nested calls, 7 flush-to-zero.
namespace {

[[gnu::noinline]] void Traced838A6780(PPCContext& ctx, uint8_t* base, bool flush_to_zero) {
  AudioThreadState& state = ThisThreadAudio();
  const auto caller = static_cast<uint32_t>(ctx.lr);
  qz7::GuardHookWork("sub_838A6780", [&] {
    if (state.profiler_tried || VoiceProfileFolder().empty()) return;
    state.profiler_tried = true;
    state.profiler_slot = -1;
    StartVoiceProfilerOnce();
    state.profiler_slot = ClaimProfilerSlot();
  });
  const int slot = state.profiler_tried ? state.profiler_slot : -1;
  const uint64_t nested_ns = state.nested_voice_ns;
  const uint64_t nested_calls = state.nested_voice_calls;
  FlushToZeroScope scope(flush_to_zero);
  const uint64_t call_start = AudioNowNs();
  SetProfilerActive(slot, 1);
  __imp__sub_838A6780(ctx, base);
  SetProfilerActive(slot, 0);
  const uint64_t call_end = AudioNowNs();
  scope.Restore(ctx);
  qz7::GuardHookWork("sub_838A6780", [&] {
    VoiceWorkerStatistics& worker = state.worker;
    const uint64_t call_ns = call_end - call_start;
    const uint64_t nested = state.nested_voice_ns - nested_ns;
    worker.calls += 1;
    worker.total_ns += call_ns;
    worker.largest_ns = Largest(worker.largest_ns, call_ns);
    worker.nested_ns += nested;
    worker.largest_nested_ns = Largest(worker.largest_nested_ns, nested);
    worker.nested_calls += state.nested_voice_calls - nested_calls;
    if (worker.calls < kStatisticsCalls) return;
    XmaLifeEvent event;
    StartAudioEvent(event, 34);
    event.producer = 5;
    event.guest_lr = caller;
    const uint64_t values[] = {ctx.r3.u32 == 0 ? 1u : ctx.r3.u32,
                               worker.calls,
                               worker.total_ns / 1000,
                               worker.largest_ns / 1000,
                               worker.nested_ns / 1000,
                               worker.largest_nested_ns / 1000,
                               worker.nested_calls,
                               flush_to_zero ? 1u : 0u};
    std::memcpy(event.values, values, sizeof(values));
    event.host_thread_id = HostThreadId();
    event.start_ns = call_start;
    event.end_ns = call_end;
    event.duration_ns = call_ns;
    RecordXmaLifeEvent(event);
    worker = {};
  });
}

}  // namespace

// The voice worker.
QZ7_HOOK(838A6780);
void sub_838A6780(PPCContext& ctx, uint8_t* base) {
  const bool flush_to_zero = voice_flush_to_zero;
  if (!AudioTraceEnabled()) {
    FlushToZeroScope scope(flush_to_zero);
    __imp__sub_838A6780(ctx, base);
    scope.Restore(ctx);
    return;
  }
  Traced838A6780(ctx, base, flush_to_zero);
}
