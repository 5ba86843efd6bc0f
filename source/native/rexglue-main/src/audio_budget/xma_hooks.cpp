// The XMA hooks: the decode step (budget divisor and decode-list trace), the context
// step's statistics and the voice-list step, with the voice-list collector they share.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "audio_budget/audio_budget.h"
#include "audio_budget/hook_state.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

using namespace audio_hooks;

namespace {

// Surrounds the guest's XMA functions to shrink the decode budget and to report what the decoding
// costs. The divisor is applied to r5 whether or not the trace is on; the rest runs only with the
// trace. A traced decode step stores the voice manager's address in a global, and the collectors
// of the other two hooks walk that manager's list, so their lists stay empty until such a step has
// found one. The context and list steps add to statistics of the thread, which the context step
// sends as one event after a set number of calls and then clears.
constexpr size_t kVoiceListEntries = 64;
constexpr uint32_t kDecodeSummaryInterval = 32;
constexpr uint32_t kAudioHostGlobal = 0x8412DEE8;

struct VoiceListEntry {
  uint32_t entry;
  uint32_t word;  // the u32 at entry + 60
};
// Only the first count entries are set; the rest of the array is left uninitialised.
struct VoiceList {
  size_t count = 0;
  VoiceListEntry entries[kVoiceListEntries];
};

// The last nonzero manager seen by a traced decode step, shared by all threads. Relaxed order is
// enough because only the address is passed on; what it points to is read from guest memory at
// each use.
std::atomic<uint32_t> current_voice_manager{0};
// Counts traced decode steps over all threads, including those whose event is dropped.
std::atomic<uint32_t> decode_steps{0};

bool CostProvenanceForLists() {
  static const bool on = AudioSwitchOn(L"QZ7_AUDIO_COST_PROVENANCE");
  return on;
}
// Read once at load into a plain global: the untraced hook tests it on every call.
const uint32_t audio_budget_divisor = ParseAudioBudgetDivisor(qz7::EnvValue(L"QZ7_AUDIO_BUDGET_DIVISOR", 8));

}  // namespace

// Returns 1, meaning no division, for a missing or empty value, for any character that is not a
// digit and for a number outside 2 to 16. So "8" gives 8, while "17", "1" and " 4" give 1.
uint32_t ParseAudioBudgetDivisor(const std::optional<std::wstring>& value) {
  if (!value || value->empty()) return 1;
  uint32_t number = 0;
  for (const wchar_t digit : *value) {
    if (digit < L'0' || digit > L'9') return 1;
    number = number * 10 + static_cast<uint32_t>(digit - L'0');
  }
  return number >= 2 && number <= 16 ? number : 1;
}

namespace {

// Subtracts the smaller from the larger so that the unsigned result can't wrap: 5 to 2 and 2 to 5
// both give 3.
uint64_t AbsoluteChange(uint32_t before, uint32_t after) {
  return before > after ? uint64_t{before} - after : uint64_t{after} - before;
}

// The manager's voice list: base at +232, count the low 16 bits of the word at +264.
template <typename Visit>
void VisitManagerList(uint32_t manager, Visit&& visit) {
  if (manager == 0) return;
  uint32_t list = 0;
  uint32_t count = 0;
  if (!ReadAudioWord(manager + 232, list) || !ReadAudioWord(manager + 264, count)) return;
  // The upper half of the word is ignored, so 0x00050003 means 3 entries. The cap of 64 matches
  // the array of VoiceList, which lets CollectVoiceList append without a check of its own.
  const uint32_t entries = std::min<uint32_t>(count & 0xFFFF, kVoiceListEntries);
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t entry = 0;
    // Entries are 24 bytes apart with the address at +4, so entry 2 is read at list + 52. Empty or
    // unreadable ones are skipped but still use up the limit; a visitor that returns false ends
    // the walk.
    if (ReadAudioWord(list + 4 + 24 * i, entry) && entry != 0 && !visit(entry)) return;
  }
}

void CollectVoiceList(VoiceList& list) {
  list.count = 0;
  VisitManagerList(current_voice_manager.load(std::memory_order_relaxed), [&](uint32_t entry) {
    uint32_t word = 0;
    if (ReadAudioWord(entry + 60, word)) list.entries[list.count++] = {entry, word};
    return true;
  });
}

// Entries of the list whose word at +60 changed, and the summed absolute change.
void CompareVoiceList(const VoiceList& list, uint64_t& changed, uint64_t& change_sum) {
  // Adds to the caller's totals and does not clear them, so the statistics fields can be passed in
  // directly.
  for (size_t i = 0; i < list.count; ++i) {
    const uint32_t now = WordOrZero(list.entries[i].entry + 60);
    if (now != list.entries[i].word) {
      changed += 1;
      change_sum += AbsoluteChange(list.entries[i].word, now);
    }
  }
}

// A float register as i32; -1 when not finite or outside the i32 range.
int64_t FloatAsInt(double value) {
  // The test has to come before the cast, which is undefined for a value that doesn't fit. The
  // cast drops the fraction, so 2.9 gives 2. A value such as -1.5 also gives -1 and can't be told
  // from the failure mark.
  if (!std::isfinite(value) || value < -2147483648.0 || value >= 2147483648.0) return -1;
  return static_cast<int32_t>(value);
}

uint64_t DoubleBits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}


// The decode list at r4 and its entries' 40-byte records at +236.
struct DecodeList {
  uint32_t count = 0;  // entry addresses the bounds give
  uint32_t read = 0;   // entry addresses read (at most 256)
  uint32_t entries[256] = {};
  uint32_t state_before[256] = {};  // word 9 of each record
  // Tells whether state_before holds a real value; without it an unread record would pass for one
  // with bit 28 clear.
  bool record_read[256] = {};
  uint32_t set_before = 0;
  uint64_t word3_sum = 0;
};

void ReadDecodeList(XmaLifeEvent& event, DecodeList& list, uint32_t list_address) {
  std::array<uint32_t, 2> bounds{};
  // The list is a begin and end address of 4-byte entries. Unreadable, reversed or uneven bounds
  // leave flag bit 0 clear and all counts zero. Bounds 0x1000 and 0x1010 give 4 entries.
  if (!ReadGuestWords(list_address, bounds) || bounds[0] > bounds[1] || (bounds[1] - bounds[0]) % 4 != 0) return;
  event.flags |= 1;
  list.count = (bounds[1] - bounds[0]) / 4;
  const uint32_t wanted = std::min<uint32_t>(list.count, 256);
  size_t kept = 0;
  for (uint32_t i = 0; i < wanted; ++i) {
    // An unreadable address ends the loop, so read is always the length of an unbroken run from
    // the start. An unreadable record only skips its entry, which still counts as read.
    if (!ReadAudioWord(bounds[0] + 4 * i, list.entries[i])) break;
    list.read = i + 1;
    std::array<uint32_t, 10> record{};
    if (list.entries[i] == 0 || !ReadGuestWords(list.entries[i] + 236, record)) continue;
    list.record_read[i] = true;
    list.state_before[i] = record[9];
    if ((record[9] & 0x10000000u) != 0) list.set_before += 1;
    list.word3_sum += record[3];
    // Keeps the first 32 entries with a readable record, packed without gaps. At 5 words each they
    // fill words 0 to 159, just short of the manager triples at 160.
    if (kept < 32) {
      const uint32_t kept_words[] = {list.entries[i], record[0], record[3], record[4], record[9]};
      std::memcpy(&event.words[5 * kept], kept_words, sizeof(kept_words));
      kept += 1;
    }
  }
}

}  // namespace

uint32_t AudioBudgetDivisor() { return audio_budget_divisor; }

// Values: 0 r3 after, 1 listed entries, 2 entries read, 3/4 bit 28 set before/after,
// 5 entries whose bit 28 changed, 6 summed word 3, 7-10 the pair at decoder + 2632 before
// and after, 11-13 the host chain from 0x8412DEE8 (flags bit 1), 14 the voice manager,
// 15-20 f0 f5 f9 f11 f12 f13 (bits), 21/22 f5 and f9 as i32, 23-25 the XMA thread cost,
// 26 the divisor, 27 r5 undivided, 28 the step's sequence. Words: 0..159 the first 32
// entries {address, words 0 3 4 9}, 160..177 six manager triples, 178..187 the record
// at decoder + 2544 (flags bit 2).
namespace {

// The event and the list are filled in two guarded blocks, one on each side of the original, so
// both live in this frame. The list also serves to find the same entries again afterwards.
[[gnu::noinline]] void Traced82E300E0(PPCContext& ctx, uint8_t* base, uint32_t divisor, uint32_t budget) {
  XmaLifeEvent event;
  DecodeList list;
  const uint32_t decoder = ctx.r3.u32;
  qz7::GuardHookWork("sub_82E300E0", [&] {
    StartAudioEvent(event, 31);
    event.start_ns = AudioNowNs();
    event.producer = 2;
    event.guest_lr = static_cast<uint32_t>(ctx.lr);
    StoreLowRegisters(event, ctx);
    ReadDecodeList(event, list, ctx.r4.u32);
    std::array<uint32_t, 2> pair{};
    if (ReadGuestWords(decoder + 2632, pair)) event.values[7] = pair[0], event.values[8] = pair[1];
    uint32_t chain[3] = {};
    // Each address comes from the link before it, so the reads stop at the first failure, and the
    // flag is set only when all three succeed.
    if (ReadAudioWord(kAudioHostGlobal, chain[0]) && ReadAudioWord(chain[0], chain[1]) &&
        ReadAudioWord(chain[1] + 128, chain[2])) {
      event.flags |= 2;
    }
    for (int i = 0; i < 3; ++i) event.values[11 + i] = chain[i];
    const uint32_t manager = WordOrZero(decoder + 2620);
    // A zero is not stored, so the other hooks keep the last known manager. The walk below uses
    // the stored one too, and may therefore show a list although value 14 is 0.
    if (manager != 0) current_voice_manager.store(manager, std::memory_order_relaxed);
    event.values[14] = manager;
    size_t triples = 0;
    VisitManagerList(current_voice_manager.load(std::memory_order_relaxed), [&](uint32_t entry) {
      std::array<uint32_t, 4> words{};
      if (!ReadGuestWords(entry + 60, words)) return true;
      const uint32_t triple[] = {entry, words[0], words[3]};
      std::memcpy(&event.words[160 + 3 * triples], triple, sizeof(triple));
      // Stops after six triples, which fill words 160 to 177. Entries that can't be read don't
      // count towards the six.
      return ++triples < 6;
    });
    StoreStackChain(event, ctx.r1.u32);
  });
  const uint64_t call_start = AudioNowNs();
  __imp__sub_82E300E0(ctx, base);
  const uint64_t call_end = AudioNowNs();
  qz7::GuardHookWork("sub_82E300E0", [&] {
    uint32_t set_after = 0, changed = 0;
    // Goes by the addresses saved before the call, not by the guest's list, which the original may
    // have changed. Offset 272 is word 9 of the record at +236, as 236 + 4 * 9 = 272.
    for (uint32_t i = 0; i < list.read; ++i) {
      if (list.entries[i] == 0) continue;
      uint32_t state = 0;
      if (!ReadAudioWord(list.entries[i] + 272, state)) continue;
      if ((state & 0x10000000u) != 0) set_after += 1;
      // The exclusive or leaves bit 28 set only where it differs. Entries with no earlier state
      // are left out here, though they count in set_after.
      if (list.record_read[i] && ((state ^ list.state_before[i]) & 0x10000000u) != 0) changed += 1;
    }
    event.values[0] = ctx.r3.u32;
    event.values[1] = list.count;
    event.values[2] = list.read;
    event.values[3] = list.set_before;
    event.values[4] = set_after;
    event.values[5] = changed;
    event.values[6] = list.word3_sum;
    std::array<uint32_t, 2> pair{};
    if (ReadGuestWords(decoder + 2632, pair)) event.values[9] = pair[0], event.values[10] = pair[1];
    std::array<uint32_t, 10> record{};
    if (ReadGuestWords(decoder + 2544, record)) {
      CopyWords(event, 178, record);
      event.flags |= 4;
    }
    const double floats[] = {ctx.f0.f64, ctx.f5.f64, ctx.f9.f64, ctx.f11.f64, ctx.f12.f64, ctx.f13.f64};
    for (size_t i = 0; i < std::size(floats); ++i) event.values[15 + i] = DoubleBits(floats[i]);
    const int64_t f5 = FloatAsInt(ctx.f5.f64);
    // The failure mark -1 becomes a value with all 64 bits set.
    event.values[21] = static_cast<uint64_t>(f5);
    event.values[22] = static_cast<uint64_t>(FloatAsInt(ctx.f9.f64));
    uint64_t costs[3];
    event.cost_valid = ReadXmaThreadCost(costs[0], costs[1], costs[2]) ? 1 : 0;
    event.values[23] = costs[0] / 1000, event.values[24] = costs[1] / 1000, event.values[25] = costs[2];
    event.host_thread_id = HostThreadId();
    event.values[26] = divisor;
    event.values[27] = budget;
    // fetch_add gives the count before this step, so the first step sees 0 and has sequence 1.
    const uint32_t previous = decode_steps.fetch_add(1);
    const uint32_t sequence = previous + 1;
    event.values[28] = sequence;
    event.sequence = sequence;
    event.end_ns = call_end;
    event.duration_ns = call_end - call_start;
    // A step is dropped only if no bit 28 changed, the set counts agree, it is not the first, r3
    // is within f5 or f5 has no usable value, and the sequence is not a multiple of 32. With r3
    // 100, f5 120 and no changes, step 33 is dropped and step 64 recorded. Dropped steps use up
    // numbers, so gaps in the sequence show how many there were.
    const bool quiet = changed == 0 && set_after == list.set_before && previous != 0 &&
                       (f5 == -1 || ctx.r3.u32 <= static_cast<uint64_t>(f5)) && sequence % kDecodeSummaryInterval != 0;
    if (!quiet) RecordXmaLifeEvent(event);
  });
}

}  // namespace

// The XMA decode step.
QZ7_HOOK(82E300E0);
void sub_82E300E0(PPCContext& ctx, uint8_t* base) {
  const uint32_t divisor = audio_budget_divisor;
  const uint32_t budget = ctx.r5.u32;
  // Replaces only the low half of r5 and keeps the upper 32 bits. A budget of 1000 with divisor 4
  // becomes 250, and one smaller than the divisor becomes 0. The undivided budget was saved above
  // for the event.
  if (divisor > 1) ctx.r5.u64 = (ctx.r5.u64 & 0xFFFFFFFF00000000ull) | (budget / divisor);
  if (!AudioTraceEnabled()) {
    __imp__sub_82E300E0(ctx, base);
    return;
  }
  Traced82E300E0(ctx, base, divisor, budget);
}

// Values: 0 calls, 1 total, 2 largest (us), 3 cost change sum, 4 its largest (/1000),
// 5 second, 6 third cost change, 7/8/9 the counter record's first, second and fourth word
// sums, 10 the largest second word, 11 the last r3, 12-15 the voice-list statistics
// (calls with a list, changed, change sum, entries), 16-18 those of sub_8386AFF8.
namespace {

[[gnu::noinline]] void Traced83868B30(PPCContext& ctx, uint8_t* base) {
  const uint32_t context = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  const bool provenance = CostProvenanceForLists();
  VoiceList list;
  uint64_t before[3], after[3];
  qz7::GuardHookWork("sub_83868B30", [&] {
    // Collected before the cost counter and the clock are read, so the walk through guest memory
    // doesn't count towards the step.
    if (provenance) CollectVoiceList(list);
  });
  const bool cost_valid = ReadXmaThreadCost(before[0], before[1], before[2]);
  const uint64_t call_start = AudioNowNs();
  __imp__sub_83868B30(ctx, base);
  const uint64_t call_end = AudioNowNs();
  ReadXmaThreadCost(after[0], after[1], after[2]);
  qz7::GuardHookWork("sub_83868B30", [&] {
    AudioThreadState& state = ThisThreadAudio();
    ContextStepStatistics& step = state.context_step;
    // Calls that found no list are left out, so list_calls may be lower than calls.
    if (provenance && list.count != 0) {
      step.list_calls += 1;
      step.list_entries += list.count;
      CompareVoiceList(list, step.list_changed, step.list_change_sum);
    }
    const uint64_t call_ns = call_end - call_start;
    step.calls += 1;
    step.total_ns += call_ns;
    step.largest_ns = Largest(step.largest_ns, call_ns);
    const uint64_t cost_change = after[0] - before[0];
    step.cost_sum += cost_change;
    step.cost_largest = Largest(step.cost_largest, cost_change);
    step.second_cost_sum += after[1] - before[1];
    step.third_cost_sum += after[2] - before[2];
    std::array<uint32_t, 4> record{};
    if (ReadGuestWords(context + 244, record)) {
      step.record_first_sum += record[0];
      step.record_second_sum += record[1];
      step.record_fourth_sum += record[3];
      step.record_second_largest = Largest(step.record_second_largest, record[1]);
    }
    // This is r3 as it was on entry, not the result of the call.
    step.last_r3 = context;
    // Until the thread has made enough calls they only add up. The event's values then cover the
    // whole batch, while its times, object and return address are those of the last call.
    if (step.calls < kStatisticsCalls) return;
    XmaLifeEvent event;
    StartAudioEvent(event, 32);
    event.producer = 3;
    event.guest_lr = caller;
    event.object = context;
    // The position in this array is the value's number in the event, so a new figure belongs at
    // the end. Times and the first two costs are divided by 1000 here, after summing, so small
    // amounts aren't rounded away call by call.
    const uint64_t values[] = {step.calls,
                               step.total_ns / 1000,
                               step.largest_ns / 1000,
                               step.cost_sum / 1000,
                               step.cost_largest / 1000,
                               step.second_cost_sum / 1000,
                               step.third_cost_sum,
                               step.record_first_sum,
                               step.record_second_sum,
                               step.record_fourth_sum,
                               step.record_second_largest,
                               step.last_r3,
                               step.list_calls,
                               step.list_changed,
                               step.list_change_sum,
                               step.list_entries,
                               state.list_step.calls,
                               state.list_step.changed,
                               state.list_step.change_sum};
    std::memcpy(event.values, values, sizeof(values));
    event.cost_valid = cost_valid ? 1 : 0;
    event.host_thread_id = HostThreadId();
    event.start_ns = call_start;
    event.end_ns = call_end;
    event.duration_ns = call_ns;
    RecordXmaLifeEvent(event);
    // Both sets are cleared together, because the event carried both and the next one must start
    // from zero.
    step = {};
    state.list_step = {};
  });
}

}  // namespace

// The XMA context step.
QZ7_HOOK(83868B30);
void sub_83868B30(PPCContext& ctx, uint8_t* base) {
  if (!AudioTraceEnabled()) {
    __imp__sub_83868B30(ctx, base);
    return;
  }
  Traced83868B30(ctx, base);
}

namespace {

[[gnu::noinline]] void Traced8386AFF8(PPCContext& ctx, uint8_t* base) {
  VoiceList list;
  // The words at +60 are noted before the original runs; the comparison after it then shows what
  // changed meanwhile.
  qz7::GuardHookWork("sub_8386AFF8", [&] { CollectVoiceList(list); });
  __imp__sub_8386AFF8(ctx, base);
  qz7::GuardHookWork("sub_8386AFF8", [&] {
    ListStepStatistics& step = ThisThreadAudio().list_step;
    // Counts each traced call, even with an empty list, unlike list_calls in the context step.
    step.calls += 1;
    CompareVoiceList(list, step.changed, step.change_sum);
  });
}

}  // namespace

// The voice-list step.
QZ7_HOOK(8386AFF8);
void sub_8386AFF8(PPCContext& ctx, uint8_t* base) {
  // Needs the provenance switch as well as the trace, since the list comparison is all this hook
  // does.
  if (!AudioTraceEnabled() || !CostProvenanceForLists()) {
    __imp__sub_8386AFF8(ctx, base);
    return;
  }
  Traced8386AFF8(ctx, base);
}
