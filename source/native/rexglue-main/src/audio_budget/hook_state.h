#pragma once

// What the audio voice and XMA hook files share: each thread's statistics and counters,
// and the guest reads and event fills that more than one hook uses.

#include <rex/ppc_context.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio_budget/audio_budget.h"

namespace audio_hooks {

inline constexpr uint32_t kStatisticsCalls = 64;

struct VoiceWorkerStatistics {
  uint64_t calls, total_ns, largest_ns, nested_ns, largest_nested_ns, nested_calls;
};
struct ContextStepStatistics {
  uint64_t calls, total_ns, largest_ns, cost_sum, cost_largest, second_cost_sum, third_cost_sum;
  uint64_t record_first_sum, record_second_sum, record_fourth_sum, record_second_largest;
  uint32_t last_r3;
  uint64_t list_calls, list_changed, list_change_sum, list_entries;
};
struct ListStepStatistics {
  uint64_t calls, changed, change_sum;
};

struct AudioThreadState {
  uint64_t nested_voice_ns;
  uint64_t nested_voice_calls;
  uint32_t provenance_counter;
  uint32_t voice_sequence;
  uint32_t last_voices[256];
  VoiceWorkerStatistics worker;
  ContextStepStatistics context_step;
  ListStepStatistics list_step;
  int profiler_slot;  // -1: none
  bool profiler_tried;
};
// This thread's state, zero at its first use (in a ThreadSlot).
AudioThreadState& ThisThreadAudio();

uint32_t HostThreadId();

inline uint32_t WordOrZero(uint32_t address) {
  uint32_t word = 0;
  return ReadAudioWord(address, word) ? word : 0;
}

inline uint64_t Largest(uint64_t a, uint64_t b) { return a > b ? a : b; }

void StoreLowRegisters(XmaLifeEvent& event, const PPCContext& ctx);

template <size_t N>
void CopyWords(XmaLifeEvent& event, size_t at, const std::array<uint32_t, N>& words) {
  std::memcpy(&event.words[at], words.data(), sizeof(uint32_t) * N);
}

}  // namespace audio_hooks
