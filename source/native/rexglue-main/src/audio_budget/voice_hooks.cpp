// The voice hooks: with the audio trace, the voice processing, the voice calls around
// the cost table, the voice release and four voice events hand their events to the
// runtime.

#include <array>
#include <cstdint>

#include "audio_budget/audio_budget.h"
#include "audio_budget/hook_state.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

using namespace audio_hooks;

namespace {

// Wraps the guest's voice functions so that, with the audio trace on, each call is measured around
// the original or described just before it and recorded as a numbered event. Every hook tests
// AudioTraceEnabled first and, with it off, does nothing but run the original. The traced bodies
// copy the guest registers before the original runs, because it works on the same context and
// leaves its result in r3. The processing hook also adds to the thread's nested voice totals,
// which the voice worker hook reads as differences.
constexpr uint32_t kOrdinaryVoiceNs = 99'999;

// The switch is read on the first call and kept in a static, so a later change to it has no effect
// in this process.
bool CostProvenanceForVoices() {
  static const bool on = AudioSwitchOn(L"QZ7_AUDIO_COST_PROVENANCE");
  return on;
}

}  // namespace

namespace {

[[gnu::noinline]] void Traced83870960(PPCContext& ctx, uint8_t* base) {
  // r3 holds the voice on entry and the amount done on return, so it has to be copied here. The
  // same goes for the link register and the other arguments.
  const uint32_t voice = ctx.r3.u32;
  const uint32_t amount = ctx.r5.u32;
  const uint32_t r4 = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t r1 = ctx.r1.u32;
  const uint64_t hook_start = AudioNowNs();
  const bool provenance = CostProvenanceForVoices();
  uint64_t cost_before = 0, unused = 0;
  // With provenance off the counter is not read at all, and the whole provenance block after the
  // call is skipped.
  const bool have_cost = provenance && ReadXmaThreadCost(cost_before, unused, unused);
  VoiceSnapshot before{}, after{};
  qz7::GuardHookWork("sub_83870960", [&] { ReadVoiceSnapshot(before, voice); });
  // The clock is read directly on both sides of the original, so the time taken by the snapshots
  // counts as hook time and not as call time.
  const uint64_t call_start = AudioNowNs();
  __imp__sub_83870960(ctx, base);
  const uint64_t call_end = AudioNowNs();
  qz7::GuardHookWork("sub_83870960", [&] {
    const uint32_t done = ctx.r3.u32;
    ReadVoiceSnapshot(after, voice);
    AudioCostResult cost{};
    RecordAudioCost(cost, voice, amount, done, true, false);
    AudioThreadState& state = ThisThreadAudio();
    const uint64_t call_ns = call_end - call_start;
    // These totals only grow here. The worker hook saves them before its own call and subtracts
    // afterwards: 5,000 before and 9,000 after gives 4,000 ns of nested voice work.
    state.nested_voice_ns += call_ns;
    state.nested_voice_calls += 1;
    if (have_cost) {
      uint64_t cost_after = 0;
      ReadXmaThreadCost(cost_after, unused, unused);
      const uint32_t counter = ++state.provenance_counter;
      const uint64_t change = cost_after - cost_before;
      // Samples the calls of this thread: every 64th is recorded, and every 8th if the cost moved.
      // Call 8 with no change is skipped, call 8 with a change is kept, and call 64 is kept either
      // way.
      if (counter % 64 == 0 || (counter % 8 == 0 && change != 0)) {
        XmaLifeEvent event;
        StartAudioEvent(event, 33);
        event.producer = 4;
        event.voice = voice;
        event.guest_lr = caller;
        event.values[0] = amount;
        event.values[1] = done;
        event.values[2] = change / 1000;
        event.values[3] = change;
        event.values[4] = call_ns;
        event.host_thread_id = HostThreadId();
        event.sequence = counter;
        StoreStackChain(event, r1);
        event.start_ns = call_start;
        event.end_ns = call_end;
        event.duration_ns = call_ns;
        RecordXmaLifeEvent(event);
      }
    }
    const uint32_t sequence = ++state.voice_sequence;
    // A table of 256 voices indexed by address bits 5 to 12: voice 0x40001240 goes to slot 0x92.
    // Voices 0x2000 bytes apart share a slot and push each other out. As the full address is
    // compared, a clash makes a voice look new and never passes it off as another.
    uint32_t& slot = state.last_voices[(voice >> 5) & 0xFF];
    const bool seen = slot == voice;
    slot = voice;
    // Time spent in the hook itself: everything since its start, less the original call.
    const uint64_t hook_ns = (AudioNowNs() - hook_start) - call_ns;
    // Only a call with nothing to report is dropped. The voice must be the last one in its slot,
    // the whole amount done, the cost entry found with a count that is neither 1 nor a multiple of
    // 32, and word 22 of the snapshot unchanged. The hook's own time must also stay within the
    // limit, so 99,999 ns passes and 100,000 ns is emitted.
    const bool ordinary = seen && done == amount && cost.found == 1 && cost.count != 1 && cost.count % 32 != 0 &&
                          hook_ns <= kOrdinaryVoiceNs && before.voice[22] == after.voice[22];
    if (!ordinary) {
      EmitVoiceCostEvent(23, voice, caller, r4, amount, done, sequence, before, after, call_start, call_end, hook_ns,
                         cost);
    }
  });
}

}  // namespace

// The voice processing: r3 the voice, r5 the amount asked for, r3 on return the amount done.
QZ7_HOOK(83870960);
void sub_83870960(PPCContext& ctx, uint8_t* base) {
  if (!AudioTraceEnabled()) {
    __imp__sub_83870960(ctx, base);
    return;
  }
  Traced83870960(ctx, base);
}

namespace {

// Unlike the voice processing there is no filter here: each traced call emits its event, with 0
// for the amount and the sequence.
[[gnu::noinline]] void Traced83870680(PPCContext& ctx, uint8_t* base) {
  const uint32_t voice = ctx.r3.u32;
  const uint32_t r4 = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  const uint64_t hook_start = AudioNowNs();
  VoiceSnapshot before{}, after{};
  qz7::GuardHookWork("sub_83870680", [&] { ReadVoiceSnapshot(before, voice); });
  const uint64_t call_start = AudioNowNs();
  __imp__sub_83870680(ctx, base);
  const uint64_t call_end = AudioNowNs();
  qz7::GuardHookWork("sub_83870680", [&] {
    ReadVoiceSnapshot(after, voice);
    AudioCostResult cost{};
    RecordAudioCost(cost, voice, 0, 0, false, false);
    const uint64_t hook_ns = (AudioNowNs() - hook_start) - (call_end - call_start);
    EmitVoiceCostEvent(24, voice, caller, r4, 0, ctx.r3.u32, 0, before, after, call_start, call_end, hook_ns, cost);
  });
}

}  // namespace

// A voice call (r3 the voice, r4 its argument).
QZ7_HOOK(83870680);
void sub_83870680(PPCContext& ctx, uint8_t* base) {
  if (!AudioTraceEnabled()) {
    __imp__sub_83870680(ctx, base);
    return;
  }
  Traced83870680(ctx, base);
}

namespace {

[[gnu::noinline]] void Traced8386BAF8(PPCContext& ctx, uint8_t* base) {
  const uint32_t voice = ctx.r3.u32;
  const uint32_t r4 = ctx.r4.u32;
  const uint32_t r5 = ctx.r5.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  const uint64_t hook_start = AudioNowNs();
  VoiceSnapshot before{}, after{};
  // Declared outside the guarded blocks because it is filled before the original call and emitted
  // after it.
  AudioCostResult cost{};
  qz7::GuardHookWork("sub_8386BAF8", [&] {
    ReadVoiceSnapshot(before, voice);
    RecordAudioCost(cost, voice, 0, 0, false, false);
  });
  const uint64_t call_start = AudioNowNs();
  __imp__sub_8386BAF8(ctx, base);
  const uint64_t call_end = AudioNowNs();
  qz7::GuardHookWork("sub_8386BAF8", [&] {
    ReadVoiceSnapshot(after, voice);
    const uint64_t hook_ns = (AudioNowNs() - hook_start) - (call_end - call_start);
    EmitVoiceCostEvent(25, voice, caller, r4, r5, ctx.r3.u32, 0, before, after, call_start, call_end, hook_ns, cost);
    // The last argument restarts the voice's counts. This has to follow the event, which carries
    // the counts as they stood before the call; the result of the restart itself is not used.
    AudioCostResult reset{};
    RecordAudioCost(reset, voice, 0, 0, false, true);
  });
}

}  // namespace

// A voice call (r3 the voice) after which its cost counts start again.
QZ7_HOOK(8386BAF8);
void sub_8386BAF8(PPCContext& ctx, uint8_t* base) {
  if (!AudioTraceEnabled()) {
    __imp__sub_8386BAF8(ctx, base);
    return;
  }
  Traced8386BAF8(ctx, base);
}

namespace {

struct VoiceStateObjects {
  uint32_t state = 0;   // 512-byte voice state
  uint32_t record = 0;  // 48-byte record
  uint32_t entry = 0;   // 80-byte record
};

// The objects a voice-release caller hands over, chosen by its return address.
VoiceStateObjects VoiceStateObjectsOf(const PPCContext& ctx) {
  VoiceStateObjects objects;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t r1 = ctx.r1.u32;
  switch (caller) {
    case 0x83876458:
    case 0x83876504: {
      // Both return addresses use the same layout, but one has it 64 bytes further up the stack:
      // its words are at r1 + 212 and r1 + 220, the other's at r1 + 148 and r1 + 156.
      const uint32_t frame = caller == 0x83876458 ? r1 + 64 : r1;
      uint32_t state = 0, index = 0;
      // An unreadable word or an index above 255 leaves all three objects zero.
      if (!ReadAudioWord(frame + 148, state) || !ReadAudioWord(frame + 156, index) || index > 255) break;
      objects.state = state;
      objects.record = state + 48 * index;
      std::array<uint32_t, 128> words{};
      // Word 25, at byte 100 of the state, is the base of the 80-byte records. For index 3 the
      // 48-byte record is at state + 144 and the 80-byte one at that base + 240. If the state
      // can't be read, only the entry stays zero.
      if (state != 0 && ReadGuestWords(state, words)) objects.entry = 80 * index + words[25];
      break;
    }
    case 0x8387B020:
      objects = {ctx.r31.u32, ctx.r27.u32, 0};
      break;
    case 0x838880CC:
      objects = {ctx.r31.u32, ctx.r23.u32, 0};
      break;
    case 0x8388125C:
    case 0x838836C8:
      objects.state = ctx.r31.u32;
      break;
    case 0x838A2DD4:
      objects.state = WordOrZero(r1 + 124);
      break;
    default:
      break;
  }
  return objects;
}

}  // namespace

// Words: 0..31 and 32..39 the voice snapshot, 40..167 the voice state (flags2 bit 0),
// 168..179 the 48-byte record (bit 1), 180..199 the 80-byte record (bit 2).
namespace {

// Runs wholly before the original, so the snapshot and the objects show the voice as the caller
// handed it over.
[[gnu::noinline]] void Trace838A2920(PPCContext& ctx) {
  qz7::GuardHookWork("sub_838A2920", [&] {
    XmaLifeEvent event;
    StartAudioEvent(event, 26);
    event.start_ns = AudioNowNs();
    event.voice = ctx.r3.u32;
    event.guest_lr = static_cast<uint32_t>(ctx.lr);
    VoiceSnapshot snapshot{};
    ReadVoiceSnapshot(snapshot, event.voice);
    event.flags = snapshot.flags;
    CopyWords(event, 0, snapshot.voice);
    CopyWords(event, 32, snapshot.sub_block);
    AudioCostResult cost{};
    RecordAudioCost(cost, event.voice, 0, 0, false, false);
    StoreCostResult(event, cost);
    StoreLowRegisters(event, ctx);
    StoreStackChain(event, ctx.r1.u32);
    const VoiceStateObjects objects = VoiceStateObjectsOf(ctx);
    event.object = objects.state;
    event.record = objects.record;
    // The three blocks follow one another without gaps: 40 + 128 = 168, 168 + 12 = 180 and 180 +
    // 20 = 200. A change to one size moves the start of the next.
    StoreEventWords(event, 40, objects.state, 128, event.flags2, 1);
    StoreEventWords(event, 168, objects.record, 12, event.flags2, 2);
    StoreEventWords(event, 180, objects.entry, 20, event.flags2, 4);
    // The original has not run yet, so this duration is the time spent gathering the event, not
    // the time of the release.
    event.end_ns = AudioNowNs();
    event.duration_ns = event.end_ns - event.start_ns;
    RecordXmaLifeEvent(event);
  });
}

}  // namespace

// The voice release (r3 the voice).
QZ7_HOOK(838A2920);
void sub_838A2920(PPCContext& ctx, uint8_t* base) {
  if (AudioTraceEnabled()) Trace838A2920(ctx);
  __imp__sub_838A2920(ctx, base);
}

namespace {

[[gnu::noinline]] void Traced8386FF30(PPCContext& ctx, uint8_t* base) {
  // The whole context is copied because the event needs the caller's registers, while the new
  // voice is known only after the call.
  const PPCContext copy = ctx;
  __imp__sub_8386FF30(ctx, base);
  const uint32_t made = ctx.r3.u32;
  // A zero result means no voice was made, and no event is recorded.
  if (made != 0) qz7::GuardHookWork("sub_8386FF30", [&] { RecordAudioEvent(27, made, made, copy.r4.u32, copy); });
}

}  // namespace

// The voice maker: r3 on return the new voice.
QZ7_HOOK(8386FF30);
void sub_8386FF30(PPCContext& ctx, uint8_t* base) {
  if (!AudioTraceEnabled()) {
    __imp__sub_8386FF30(ctx, base);
    return;
  }
  Traced8386FF30(ctx, base);
}

namespace {

[[gnu::noinline]] void Trace82E2E8F8(PPCContext& ctx) {
  qz7::GuardHookWork("sub_82E2E8F8", [&] {
    uint32_t voice = 0;
    // An object whose voice word is unreadable or zero gives no event.
    if (ReadAudioWord(ctx.r4.u32 + 4, voice) && voice != 0) RecordAudioEvent(28, voice, ctx.r3.u32, ctx.r4.u32, ctx);
  });
}

}  // namespace

// A voice event of the object at r4, whose voice is at r4 + 4.
QZ7_HOOK(82E2E8F8);
void sub_82E2E8F8(PPCContext& ctx, uint8_t* base) {
  if (AudioTraceEnabled()) Trace82E2E8F8(ctx);
  __imp__sub_82E2E8F8(ctx, base);
}

namespace {

[[gnu::noinline]] void Trace83870188(PPCContext& ctx) {
  qz7::GuardHookWork("sub_83870188", [&] {
    uint32_t object = ctx.r3.u32;
    uint32_t record = 0;
    // The return address tells which of the caller's registers hold the object and its record. For
    // other callers the voice itself stands as the object and the record is 0.
    switch (static_cast<uint32_t>(ctx.lr)) {
      case 0x838D5834:
        object = ctx.r30.u32, record = ctx.r30.u32 + 556;
        break;
      case 0x838BE608:
        object = ctx.r31.u32, record = ctx.r31.u32;
        break;
      case 0x82E2E918:
        object = ctx.r28.u32, record = ctx.r29.u32;
        break;
      default:
        break;
    }
    RecordAudioEvent(29, ctx.r3.u32, object, record, ctx);
  });
}

}  // namespace

// A voice event of the voice at r3.
QZ7_HOOK(83870188);
void sub_83870188(PPCContext& ctx, uint8_t* base) {
  if (AudioTraceEnabled()) Trace83870188(ctx);
  __imp__sub_83870188(ctx, base);
}

namespace {

[[gnu::noinline]] void Trace8386E750(PPCContext& ctx) {
  qz7::GuardHookWork("sub_8386E750", [&] {
    uint32_t voice = 0;
    // The voice is passed twice, as there is no separate object to name; the address in r3 goes in
    // as the record.
    if (ReadAudioWord(ctx.r3.u32 + 4, voice) && voice != 0) RecordAudioEvent(30, voice, voice, ctx.r3.u32, ctx);
  });
}

}  // namespace

// A voice event of the object at r3, whose voice is at r3 + 4.
QZ7_HOOK(8386E750);
void sub_8386E750(PPCContext& ctx, uint8_t* base) {
  if (AudioTraceEnabled()) Trace8386E750(ctx);
  __imp__sub_8386E750(ctx, base);
}
