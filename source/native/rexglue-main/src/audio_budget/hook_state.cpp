// What the audio hook files share: the per-thread state and the common event fills.

#include "audio_budget/hook_state.h"

#include <windows.h>

#include <iterator>

#include "toolkit/thread_slot.h"

namespace audio_hooks {

namespace {

// Each thread gets its own state, so hooks can update their counters without locks.
qz7::ThreadSlot<AudioThreadState> audio_threads;

}  // namespace

AudioThreadState& ThisThreadAudio() { return audio_threads.Get(); }

uint32_t HostThreadId() { return GetCurrentThreadId(); }

void StoreLowRegisters(XmaLifeEvent& event, const PPCContext& ctx) {
  // Plain number order, so registers[3] is r3. RecordAudioEvent stores r3 first instead, so a
  // reader of events must know which of the two filled the registers.
  const PPCRegister* const registers[] = {
      &ctx.r0,  &ctx.r1,  &ctx.r2,  &ctx.r3,  &ctx.r4,  &ctx.r5,  &ctx.r6,  &ctx.r7,  &ctx.r8,  &ctx.r9,  &ctx.r10,
      &ctx.r11, &ctx.r12, &ctx.r13, &ctx.r14, &ctx.r15, &ctx.r16, &ctx.r17, &ctx.r18, &ctx.r19, &ctx.r20, &ctx.r21,
      &ctx.r22, &ctx.r23, &ctx.r24, &ctx.r25, &ctx.r26, &ctx.r27, &ctx.r28, &ctx.r29, &ctx.r30, &ctx.r31};
  for (size_t i = 0; i < std::size(registers); ++i) event.registers[i] = registers[i]->u32;
}

}  // namespace audio_hooks
