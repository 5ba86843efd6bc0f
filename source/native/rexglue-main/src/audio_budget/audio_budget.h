#pragma once

#include <rex/audio.h>
#include <rex/ppc_context.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Audio cost measurement of the game's voice and XMA decoding code: switches, the
// runtime's diagnostics entry points, the audio cost table, guarded guest reads, voice
// snapshots and the trace events handed to the runtime (which records or drops them).

using rex::audio::diagnostic::XmaLifeEvent;

// The "1" test of the audio switches: at most three characters beginning with "1".
bool AudioSwitchOn(const wchar_t* name);
// The runtime's query whether its diagnostics are enabled: the first call looks them up
// and leaves their query in place, or one that answers false when they are missing.
using AudioEnabledQuery = bool (*)();
extern std::atomic<AudioEnabledQuery> audio_enabled_query;
// QZ7_AUDIO_SAMPLE_TRACE, read once at load into a plain global.
extern const bool audio_sample_trace;
// The runtime's diagnostics are present and enabled now.
inline bool AudioDiagnosticsEnabled() { return audio_enabled_query.load(std::memory_order_relaxed)(); }
// QZ7_AUDIO_SAMPLE_TRACE and the runtime's diagnostics enabled.
inline bool AudioTraceEnabled() { return audio_sample_trace && AudioDiagnosticsEnabled(); }

struct AudioCostResult {
  uint32_t generation;
  uint32_t found;
  uint32_t misses;
  uint64_t count;
  uint64_t sum;
  uint64_t second_sum;
};

// Adds (add) or looks up a voice's cost counts; never waits for a busy bucket.
void RecordAudioCost(AudioCostResult& result, uint32_t key, uint32_t sum_value, uint32_t second_value, bool add,
                     bool reset);

// N big-endian words at a guest address, when one heap of the runtime's memory holds
// them all and they are accessible; host order in `words`.
bool ReadGuestWordArray(uint32_t address, uint32_t* words, size_t count);
template <size_t N>
bool ReadGuestWords(uint32_t address, std::array<uint32_t, N>& words) {
  return ReadGuestWordArray(address, words.data(), N);
}
bool ReadAudioWord(uint32_t address, uint32_t& word);

struct VoiceSnapshot {
  std::array<uint32_t, 32> voice;
  std::array<uint32_t, 8> sub_block;
  uint32_t flags;  // bit 0 voice block read, bit 1 sub-block read
};
void ReadVoiceSnapshot(VoiceSnapshot& snapshot, uint32_t key);

// Up to 15 guest frames above r1, each with its saved return address.
struct GuestStackChain {
  uint32_t count;
  uint32_t pairs[15][2];
};
void CollectGuestStackChain(GuestStackChain& chain, uint32_t r1);
void StoreStackChain(XmaLifeEvent& event, uint32_t r1);

// Steady clock, nanoseconds.
uint64_t AudioNowNs();
// The runtime's XMA thread costs, when the runtime has the entry point.
bool ReadXmaThreadCost(uint64_t& first, uint64_t& second, uint64_t& third);
// A zero-filled event of the kind with its marker word.
void StartAudioEvent(XmaLifeEvent& event, uint32_t kind);
// Reads `count` guest words into the event's word area at `at` (zeros when they cannot
// be read); sets `bit` in `flags` when read.
void StoreEventWords(XmaLifeEvent& event, size_t at, uint32_t address, size_t count, uint32_t& flags, uint32_t bit);
void StoreCostResult(XmaLifeEvent& event, const AudioCostResult& cost);
// Hands an event to the runtime.
void RecordXmaLifeEvent(const XmaLifeEvent& event);

void RecordAudioEvent(uint32_t kind, uint32_t voice, uint32_t object, uint32_t record, const PPCContext& ctx);
void EmitVoiceCostEvent(uint32_t kind, uint32_t voice, uint32_t lr, uint32_t r4, uint32_t r5, uint32_t r3_after,
                        uint32_t sequence, const VoiceSnapshot& before, const VoiceSnapshot& after,
                        uint64_t call_start_ns, uint64_t call_end_ns, uint64_t hook_ns, const AudioCostResult& cost);

// The audio voice and XMA hooks.
void sub_82E300E0(PPCContext& ctx, uint8_t* base);  // XMA decode step (budget divisor)
void sub_83870960(PPCContext& ctx, uint8_t* base);  // voice processing
void sub_83870680(PPCContext& ctx, uint8_t* base);
void sub_8386BAF8(PPCContext& ctx, uint8_t* base);
void sub_838A2920(PPCContext& ctx, uint8_t* base);
void sub_8386FF30(PPCContext& ctx, uint8_t* base);
void sub_82E2E8F8(PPCContext& ctx, uint8_t* base);
void sub_83870188(PPCContext& ctx, uint8_t* base);
void sub_8386E750(PPCContext& ctx, uint8_t* base);
void sub_83868B30(PPCContext& ctx, uint8_t* base);  // XMA context step
void sub_8386AFF8(PPCContext& ctx, uint8_t* base);
void sub_838A6780(PPCContext& ctx, uint8_t* base);  // voice worker (flush-to-zero, profiler)

// QZ7_AUDIO_BUDGET_DIVISOR, read once: 2 to 16, else 1.
uint32_t AudioBudgetDivisor();
// A divisor value of decimal digits only, 2 to 16; else 1.
uint32_t ParseAudioBudgetDivisor(const std::optional<std::wstring>& value);

// Voice profiler (QZ7_AUDIO_PROFILE_DIR): 16 slots of voice-worker threads, sampled
// while their active flag is set.
struct VoiceProfilerSlot {
  std::atomic<void*> handle{nullptr};
  std::atomic<uint32_t> thread_id{0};  // 0: free
  std::atomic<uint32_t> active{0};
};
inline constexpr size_t kVoiceProfilerSlots = 16;
extern VoiceProfilerSlot VoiceProfilerSlots[kVoiceProfilerSlots];
// The profile folder, or empty (then no thread and no slot).
const std::wstring& VoiceProfileFolder();
// The sampling loop for `ticks` timer ticks: samples the active slots every millisecond
// and rewrites the profile every five seconds; false when it has no timer. The first
// run writes the started file.
bool RunVoiceProfiler(uint64_t ticks);
// The thread body: the sampling loop without end, passing the thread seam after each tick.
void VoiceProfilerThread();
// Starts the profiler thread once per process.
void StartVoiceProfilerOnce();
