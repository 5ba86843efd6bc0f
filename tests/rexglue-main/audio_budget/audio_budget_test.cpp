/*
 * Calls the audio hooks on guest functions and checks the trace events they record, and also the
 * cost table, the stack walk, the divisor and the switch parsing on their own. The fixture turns
 * the trace on, lays out a voice block with a sub-block and clears the recorded events around each
 * test. A double does the original function's part and can change guest memory or registers during
 * the call, so that the hook meets a difference. Some counters belong to a thread or to the
 * process, so tests use new threads or depend on their order.
 */
#include "audio_budget/audio_budget.h"

#include <gtest/gtest.h>
#include <rex/audio.h>
#include <rex/translated.h>
#include <windows.h>
#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/threads.h"

// The main process runs with QZ7_AUDIO_SAMPLE_TRACE, QZ7_AUDIO_COST_PROVENANCE and
// QZ7_AUDIO_VOICE_FTZ at "1" and QZ7_AUDIO_BUDGET_DIVISOR=4.

namespace {

using fixtures::GuestMemory;
using fixtures::OnNewThread;
using rex::translated::FindDouble;
namespace standin = rex::audio::diagnostic::standin;

constexpr uint32_t kVoice = 0x40A00000;
constexpr uint32_t kSubBlock = 0x40A01000;
constexpr uint32_t kStack = 0x40B00000;

std::vector<XmaLifeEvent> EventsOfKind(uint32_t kind) {
  std::vector<XmaLifeEvent> found;
  for (const XmaLifeEvent& event : standin::RecordedEvents()) {
    if (event.kind == kind) found.push_back(event);
  }
  return found;
}

class AudioTrace : public testing::Test {
 protected:
  AudioTrace() {
    standin::SetEnabled(true);
    standin::ClearRecordedEvents();
    guest_.Commit(kVoice, 0x2000);
    guest_.Commit(kStack, 0x10000);
    // Word i holds 0x100 + i, and word i of the sub-block 0x200 + i, so a copied word tells where
    // it came from. Word 14 is the pointer by which the sub-block is found.
    for (uint32_t i = 0; i < 32; ++i) guest_.WriteU32(kVoice + 4 * i, 0x100 + i);
    guest_.WriteU32(kVoice + 14 * 4, kSubBlock);
    guest_.WriteU32(kVoice + 18 * 4, 3);
    for (uint32_t i = 0; i < 8; ++i) guest_.WriteU32(kSubBlock + 4 * i, 0x200 + i);
  }
  ~AudioTrace() override {
    standin::SetEnabled(false);
    standin::ClearRecordedEvents();
  }

  PPCContext Context(uint32_t r3) {
    PPCContext ctx{};
    ctx.r1.u64 = kStack + 0x100;
    ctx.r3.u64 = r3;
    ctx.lr = 0x83871000;
    return ctx;
  }

  GuestMemory guest_;
};

// Runs before any other decode step of the process.
TEST_F(AudioTrace, FirstDecodeStepAlwaysEmitsThenOnlyEvery32ndQuietOne) {
  FindDouble(0x82E300E0)->Program([](PPCContext& ctx, uint8_t*) {
    ctx.f5.f64 = std::numeric_limits<double>::quiet_NaN();
    ctx.r3.u64 = 7;
  });
  for (int step = 1; step <= 64; ++step) {
    PPCContext ctx = Context(0);
    sub_82E300E0(ctx, guest_.base());
  }
  const std::vector<XmaLifeEvent> steps = EventsOfKind(31);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].sequence, 1u);
  EXPECT_EQ(steps[1].sequence, 32u);
  EXPECT_EQ(steps[2].sequence, 64u);
  EXPECT_EQ(steps[0].producer, 2u);
  EXPECT_EQ(steps[0].marker, 0xFFFFFFFFu);
  EXPECT_EQ(steps[0].values[21], static_cast<uint64_t>(-1)) << "f5 not finite";
  FindDouble(0x82E300E0)->Reset();
}

TEST_F(AudioTrace, DecodeStepWithAChangedEntryEmits) {
  const uint32_t list = kVoice + 0x800;
  const uint32_t entry = kVoice + 0x900;
  // The list is a begin and an end pointer, list + 8 and list + 12, so it holds a single entry.
  guest_.WriteU32(list, list + 8);
  guest_.WriteU32(list + 4, list + 12);
  guest_.WriteU32(list + 8, entry);
  FindDouble(0x82E300E0)->Program([&](PPCContext& ctx, uint8_t*) {
    // Sets bit 28 of the entry's word during the call, so the hook has to read it before and after
    // to see the change.
    guest_.WriteU32(entry + 272, 0x10000000);
    ctx.f5.f64 = std::numeric_limits<double>::quiet_NaN();
  });
  PPCContext ctx = Context(0);
  ctx.r4.u64 = list;
  sub_82E300E0(ctx, guest_.base());
  const std::vector<XmaLifeEvent> steps = EventsOfKind(31);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].values[1], 1u);  // listed
  EXPECT_EQ(steps[0].values[3], 0u);  // bit 28 set before
  EXPECT_EQ(steps[0].values[4], 1u);  // and after
  EXPECT_EQ(steps[0].values[5], 1u);  // changed
  EXPECT_EQ(steps[0].words[0], entry);
  FindDouble(0x82E300E0)->Reset();
}

// The decoder's manager (+2620), pair (+2632) and record (+2544), and the manager's voice
// list: base at +232, count the low 16 bits of +264, entries 24 bytes apart from base + 4,
// a decoy entry after the last one. Every other byte around them differs. The context
// step then counts the entries of the list the decode step named, at most 64.
TEST_F(AudioTrace, DecodeStepReadsTheDecoderAndWalksItsManagersVoiceListToTheCount) {
  constexpr uint32_t kDecoder = 0x40A10000;
  constexpr uint32_t kManager = 0x40A11000;
  constexpr uint32_t kList = 0x40A12000;
  constexpr uint32_t kEntries = 0x40A13000;
  guest_.Commit(kDecoder, 0x8000);
  // Fills everything with differing words first, so that a read at a wrong offset shows up as a
  // wrong value.
  guest_.FillDistinct(kDecoder, 0x8000);
  guest_.WriteU32(kDecoder + 2620, kManager);
  for (uint32_t i = 0; i < 2; ++i) guest_.WriteU32(kDecoder + 2632 + 4 * i, 0x2632000 + i);
  for (uint32_t i = 0; i < 10; ++i) guest_.WriteU32(kDecoder + 2544 + 4 * i, 0x2544000 + i);
  guest_.WriteU32(kManager + 232, kList);
  // The low half gives 3 entries; a reader that took the whole word would see 0x50003.
  guest_.WriteU32(kManager + 264, 0x00050003);
  // 65 entries are one more than the limit of 64. With a count of 3 the fourth is the decoy, with
  // a count of 65 the last must be left out.
  for (uint32_t i = 0; i < 65; ++i) {
    const uint32_t entry = kEntries + 0x80 * i;
    guest_.WriteU32(kList + 4 + 24 * i, entry);
    guest_.WriteU32(entry + 60, 0x6000 + i);
    guest_.WriteU32(entry + 72, 0x7000 + i);
  }
  FindDouble(0x82E300E0)->Program([](PPCContext& ctx, uint8_t*) {
    ctx.r3.u64 = 7;
    ctx.f5.f64 = 0.0;
  });
  PPCContext ctx = Context(kDecoder);
  sub_82E300E0(ctx, guest_.base());
  const std::vector<XmaLifeEvent> steps = EventsOfKind(31);
  ASSERT_EQ(steps.size(), 1u);
  const XmaLifeEvent& step = steps[0];
  EXPECT_EQ(step.values[14], kManager);
  EXPECT_EQ(step.values[7], 0x2632000u);
  EXPECT_EQ(step.values[8], 0x2632001u);
  EXPECT_EQ(step.values[9], 0x2632000u);
  EXPECT_EQ(step.values[10], 0x2632001u);
  EXPECT_EQ(step.flags & 4, 4u);
  // The ten words of the record start at index 178. The listed entries start at 160 with three
  // words each (address, +60, +72), so index 169 = 160 + 3 * 3 is where a fourth would begin.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(step.words[178 + i], 0x2544000 + i) << i;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(step.words[160 + 3 * i], kEntries + 0x80 * i) << i;
    EXPECT_EQ(step.words[161 + 3 * i], 0x6000 + i) << i;
    EXPECT_EQ(step.words[162 + 3 * i], 0x7000 + i) << i;
  }
  EXPECT_EQ(step.words[169], 0u) << "the decoy after the third entry";
  FindDouble(0x82E300E0)->Reset();

  // The second entry's word at +60 moves by 5 in each call of the last pass.
  uint32_t moved = 0;
  FindDouble(0x83868B30)->Program([&](PPCContext&, uint8_t*) {
    // Runs inside the call, so with moved at 5 the hook finds the word 5 higher after each call
    // than before it.
    guest_.WriteU32(kEntries + 0x80 + 60, guest_.ReadU32(kEntries + 0x80 + 60) + moved);
  });
  // 0x41 asks for 65 entries and yields the same 64 as 0x40. In the last row each of the 64 calls
  // sees one entry change by 5, so the sum is 320.
  for (const auto& [count, entries, move] : {std::tuple{0x00050003u, 3u, 0u}, std::tuple{0x00000040u, 64u, 0u},
                                             std::tuple{0x00000041u, 64u, 0u}, std::tuple{0x00050003u, 3u, 5u}}) {
    guest_.WriteU32(kManager + 264, count);
    moved = move;
    standin::ClearRecordedEvents();
    // The calls that lead to a summary are counted for each thread, so a new thread for each row
    // makes its 64 calls give exactly one.
    OnNewThread([&] {
      for (uint32_t call = 0; call < 64; ++call) {
        PPCContext context_step = Context(kVoice);
        sub_83868B30(context_step, guest_.base());
      }
    });
    const std::vector<XmaLifeEvent> summaries = EventsOfKind(32);
    ASSERT_EQ(summaries.size(), 1u) << count;
    EXPECT_EQ(summaries[0].values[12], 64u) << count;
    EXPECT_EQ(summaries[0].values[15], 64u * entries) << count;
    EXPECT_EQ(summaries[0].values[13], move != 0 ? 64u : 0u) << count;
    EXPECT_EQ(summaries[0].values[14], 64u * move) << count;
  }
  FindDouble(0x83868B30)->Reset();
}

TEST_F(AudioTrace, BudgetDivisorDividesTheLowWordOfR5WithOrWithoutTheTrace) {
  for (const bool traced : {false, true}) {
    standin::SetEnabled(traced);
    FindDouble(0x82E300E0)->Program();
    PPCContext ctx = Context(0);
    // Divided by 4, the low word 10 becomes 2, rounded down, while the high word stays as it was.
    ctx.r5.u64 = 0xAAAAAAAA0000000Aull;
    sub_82E300E0(ctx, guest_.base());
    ASSERT_EQ(FindDouble(0x82E300E0)->call_count(), 1u);
    EXPECT_EQ(FindDouble(0x82E300E0)->calls()[0].r5.u64, 0xAAAAAAAA00000002ull) << traced;
    FindDouble(0x82E300E0)->Reset();
  }
}

TEST(AudioDivisor, DigitsOnlyFrom2To16) {
  struct Case {
    std::optional<std::wstring> value;
    uint32_t divisor;
  };
  // 1 means no division and is the answer for whatever is refused: 17 is not cut to 16, and a sign
  // or a space spoils the number while leading zeros do not.
  const Case cases[] = {{std::nullopt, 1}, {L"", 1},   {L"0", 1},  {L"1", 1},  {L"2", 2},   {L"16", 16},
                        {L"17", 1},        {L"4x", 1}, {L"+4", 1}, {L" 4", 1}, {L"004", 4}, {L"-2", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAudioBudgetDivisor(c.value), c.divisor)
        << (c.value ? std::string(c.value->begin(), c.value->end()) : "unset");
  }
}

TEST(AudioSwitches, OneMeansAtMostThreeCharactersBeginningWithOne) {
  struct Case {
    const wchar_t* value;
    bool on;
  };
  const Case cases[] = {{L"1", true},  {L"10", true}, {L"1xy", true}, {L"1000", false},
                        {L"2", false}, {L"", false},  {L"01", false}};
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"QZ7_TEST_AUDIO_SWITCH", c.value);
    EXPECT_EQ(AudioSwitchOn(L"QZ7_TEST_AUDIO_SWITCH"), c.on) << std::wstring(c.value).size();
  }
  SetEnvironmentVariableW(L"QZ7_TEST_AUDIO_SWITCH", nullptr);
  EXPECT_FALSE(AudioSwitchOn(L"QZ7_TEST_AUDIO_SWITCH"));
}

TEST_F(AudioTrace, FlushToZeroBitsFollowTheGuestImageAfterTheCall) {
  standin::SetEnabled(false);
  // In this register 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero. They hold for the
  // whole thread, so the old value is put back before the checks, or later arithmetic on it would
  // run in another mode.
  const unsigned saved = _mm_getcsr();
  for (const uint64_t image : {0x8040ull, 0ull}) {
    unsigned during = 0;
    FindDouble(0x838A6780)->Program([&](PPCContext& ctx, uint8_t*) {
      during = _mm_getcsr();
      ctx.fpscr = image;
    });
    // A hook that put the caller's bits back after the call would fail, since they differ from
    // what the image asks for.
    _mm_setcsr((saved & ~0x8040u) | (image == 0 ? 0x8040u : 0u));  // the opposite of the image
    PPCContext ctx = Context(0);
    sub_838A6780(ctx, guest_.base());
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(during & 0x8040u, 0x8040u);
    EXPECT_EQ(after & 0x8040u, image) << image;
    FindDouble(0x838A6780)->Reset();
  }
}

TEST_F(AudioTrace, VoiceWorkerEmitsOnEvery64thTracedCallOfAThread) {
  FindDouble(0x838A6780)->Program();
  OnNewThread([&] {
    // 127 calls stop one short of a second event, and the check at call 63 shows that none comes
    // early.
    for (int call = 1; call <= 127; ++call) {
      PPCContext ctx = Context(0);
      sub_838A6780(ctx, guest_.base());
      if (call == 63) {
        EXPECT_TRUE(EventsOfKind(34).empty());
      }
    }
  });
  const std::vector<XmaLifeEvent> events = EventsOfKind(34);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].values[0], 1u) << "r3 0 is reported as 1";
  EXPECT_EQ(events[0].values[1], 64u);
  EXPECT_EQ(events[0].values[7], 1u) << "flush-to-zero";
  EXPECT_EQ(FindDouble(0x838A6780)->call_count(), 127u);
  FindDouble(0x838A6780)->Reset();
}

TEST_F(AudioTrace, ContextStepSummarisesEvery64CallsOfAThread) {
  FindDouble(0x83868B30)->Program();
  // The second of two words at +244. It stays at 9, so 64 calls sum to 576 with 9 as the largest.
  guest_.WriteU32(kVoice + 244 + 4, 9);
  OnNewThread([&] {
    for (int call = 0; call < 128; ++call) {
      PPCContext ctx = Context(kVoice);
      sub_83868B30(ctx, guest_.base());
    }
  });
  const std::vector<XmaLifeEvent> events = EventsOfKind(32);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].values[0], 64u);
  EXPECT_EQ(events[0].values[8], 64u * 9);  // second word sum
  EXPECT_EQ(events[0].values[10], 9u);      // its largest
  EXPECT_EQ(events[0].values[11], kVoice);
  FindDouble(0x83868B30)->Reset();
}

TEST_F(AudioTrace, VoiceProcessingEmitsWhenTheCallIsNotOrdinary) {
  // Answers with the amount asked for in r5, so the call counts as fully done and the new voice
  // with its first cost count is left as the reason to emit.
  FindDouble(0x83870960)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = ctx.r5.u32; });
  OnNewThread([&] {
    PPCContext ctx = Context(kVoice);
    ctx.r5.u64 = 100;
    sub_83870960(ctx, guest_.base());  // a voice not seen before
  });
  std::vector<XmaLifeEvent> events = EventsOfKind(23);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].voice, kVoice);
  EXPECT_EQ(events[0].values[1], 100u);
  EXPECT_EQ(events[0].values[2], 100u);
  EXPECT_EQ(events[0].cost_found, 1u);
  EXPECT_EQ(events[0].cost_count, 1u);
  EXPECT_EQ(events[0].flags, 3u) << "voice block and sub-block read";
  EXPECT_EQ(events[0].words[0], 0x100u);
  EXPECT_EQ(events[0].words[32], 0x200u);
  FindDouble(0x83870960)->Reset();
}

// A voice processing call is ordinary (no event) when its voice was the last in its slot,
// it did all it was asked, its cost count is neither the first nor a 32nd and word 22 of
// the voice stayed; each case breaks one of these. A call whose hook time passed 100 us
// (a loaded machine) emits for that reason alone, so an ordinary case counts only quicker
// events.
TEST_F(AudioTrace, OrdinaryVoiceProcessingEmitsNothingAndEachBrokenConditionEmits) {
  uint32_t short_by = 0;
  bool change_word_22 = false;
  FindDouble(0x83870960)->Program([&](PPCContext& ctx, uint8_t*) {
    // Word 22 lies at 22 * 4 = 88. The change happens inside the call, between the hook's reads
    // before and after it.
    if (change_word_22) guest_.WriteU32(ctx.r3.u32 + 88, guest_.ReadU32(ctx.r3.u32 + 88) + 1);
    ctx.r3.u64 = ctx.r5.u32 - short_by;
  });
  FindDouble(0x8386BAF8)->Program();
  const auto process = [&](uint32_t voice) {
    PPCContext ctx = Context(voice);
    ctx.r5.u64 = 100;
    sub_83870960(ctx, guest_.base());
  };
  // calls_before is one less than the cost count of the tested call: 30 gives the 31st, which
  // stays quiet, and 31 gives the 32nd, which emits on its count alone.
  const struct {
    const char* why;
    int calls_before;
    uint32_t short_by = 0;
    bool change_word_22 = false;
    bool other_voice_in_slot = false;
    bool counts_reset = false;
    bool emits = true;
  } cases[] = {
      {"ordinary second call", 1, 0, false, false, false, false},
      {"ordinary 31st call", 30, 0, false, false, false, false},
      {"another voice took its slot", 1, 0, false, true},
      {"less done than asked", 1, 1},
      {"cost counts started again", 1, 0, false, false, true},
      {"32nd cost count", 31},
      {"word 22 changed", 1, 0, true},
  };
  uint32_t voice = kVoice + 0x1800;
  for (const auto& c : cases) {
    voice += 0x20;  // a cost key and a slot of its own
    // The blocks are 128 bytes long but start 32 apart, so they overlap and must be written anew
    // for each case.
    for (uint32_t i = 0; i < 32; ++i) guest_.WriteU32(voice + 4 * i, 0x300 + i);
    OnNewThread([&] {
      for (int call = 0; call < c.calls_before; ++call) process(voice);
      // An address 0x2000 further on falls into the same slot and pushes the voice out of it.
      if (c.other_voice_in_slot) process(voice + 0x2000);
      if (c.counts_reset) {
        PPCContext reset = Context(voice);
        sub_8386BAF8(reset, guest_.base());
      }
      // Drops the events of the preparing calls, among them the one for the voice's first call, so
      // that just the tested call is counted.
      standin::ClearRecordedEvents();
      short_by = c.short_by;
      change_word_22 = c.change_word_22;
      process(voice);
      short_by = 0;
      change_word_22 = false;
    });
    size_t emitted = 0;
    for (const XmaLifeEvent& event : EventsOfKind(23)) {
      if (event.voice == voice && (c.emits || event.duration_ns <= 99'999)) ++emitted;
    }
    EXPECT_EQ(emitted, c.emits ? 1u : 0u) << c.why;
  }
  FindDouble(0x83870960)->Reset();
  FindDouble(0x8386BAF8)->Reset();
}

// Another thread gives the voice block's page back and takes it again while the hook
// reads it before and after the game's call: a word that goes between the heap's answer
// and its read reads as unreadable, never as a fault.
TEST_F(AudioTrace, VoiceBlockGivenBackAndTakenAgainNeverFaultsTheHook) {
  FindDouble(0x83870960)->Program();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Each round ends with the page committed again, so the memory is in place once the thread has
    // joined, wherever the stop finds it.
    while (!stop.load()) {
      VirtualFree(guest_.Host(kVoice), 0x1000, MEM_DECOMMIT);
      VirtualAlloc(guest_.Host(kVoice), 0x1000, MEM_COMMIT, PAGE_READWRITE);
    }
  });
  for (int call = 0; call < 20000; ++call) {
    PPCContext ctx = Context(kVoice);
    sub_83870960(ctx, guest_.base());
    if (call % 1000 == 0) standin::ClearRecordedEvents();
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(FindDouble(0x83870960)->call_count(), 20000u);
  FindDouble(0x83870960)->Reset();
}

TEST_F(AudioTrace, ProvenanceEventsFollowTheCostChange) {
  uint64_t cost = 0;
  FindDouble(0x83870960)->Program([&](PPCContext&, uint8_t*) {
    // The cost grows within the call. The event reports the 5000 that one call added, not the
    // total, which is 40000 at the eighth call.
    cost += 5000;
    standin::SetXmaThreadCost(cost, 0, 0);
  });
  OnNewThread([&] {
    for (int call = 0; call < 16; ++call) {
      PPCContext ctx = Context(kVoice + 0x40);
      sub_83870960(ctx, guest_.base());
    }
  });
  const std::vector<XmaLifeEvent> events = EventsOfKind(33);
  ASSERT_EQ(events.size(), 2u) << "every 8th call with a changed cost";
  EXPECT_EQ(events[0].producer, 4u);
  EXPECT_EQ(events[0].values[2], 5u);
  EXPECT_EQ(events[0].values[3], 5000u);
  standin::SetXmaThreadCost(0, 0, 0);
  FindDouble(0x83870960)->Reset();
}

TEST_F(AudioTrace, RecordedEventsCarryTheVoiceObjectRecordRegistersAndStack) {
  // The hook is called with the holder, whose word at +4 is the voice: the event gives the voice
  // as both voice and object, and the holder as record.
  const uint32_t holder = kVoice + 0x1000 + 0x100;
  guest_.WriteU32(holder + 4, kVoice);
  guest_.WriteU32(kStack + 0x100, kStack + 0x200);  // one frame
  // The return address of a frame lies 8 bytes below it. The word 3 at the frame itself is no
  // stack address, so the chain ends after one pair.
  guest_.WriteU32(kStack + 0x200 - 8, 0x83880000);
  guest_.WriteU32(kStack + 0x200, 3);  // not a frame
  FindDouble(0x8386E750)->Program();
  PPCContext ctx = Context(holder);
  ctx.r31.u64 = 0xFFFFFFFF00000031ull;
  sub_8386E750(ctx, guest_.base());
  const std::vector<XmaLifeEvent> events = EventsOfKind(30);
  ASSERT_EQ(events.size(), 1u);
  const XmaLifeEvent& event = events[0];
  EXPECT_EQ(event.producer, 1u);
  EXPECT_EQ(event.voice, kVoice);
  EXPECT_EQ(event.object, kVoice);
  EXPECT_EQ(event.record, holder);
  EXPECT_EQ(event.guest_lr, 0x83871000u);
  EXPECT_EQ(event.flags, 1u);
  EXPECT_EQ(event.flags2 & 0xD, 0xDu) << "second copy, object and voice head read";
  EXPECT_EQ(event.words[0], 0x100u);
  // Index 32 begins a second copy of the voice block here, where an event of kind 23 has the
  // sub-block. What an index means depends on the kind.
  EXPECT_EQ(event.words[32], 0x100u);
  EXPECT_EQ(event.registers[0], holder) << "r3 first";
  EXPECT_EQ(event.registers[31], 0x31u);
  EXPECT_EQ(event.stack_count, 1u);
  EXPECT_EQ(event.stack[0][0], kStack + 0x200);
  EXPECT_EQ(event.stack[0][1], 0x83880000u);
  EXPECT_EQ(FindDouble(0x8386E750)->call_count(), 1u);
  FindDouble(0x8386E750)->Reset();
}

// The voice release's event holds the voice state, its 48-byte record and its 80-byte
// entry as the caller (by its return address) hands them over: from the caller's frame
// (state at +148, index at +156; the entry at 80 * index + word 25 of the state), from
// registers, or from the word at r1 + 124. Every byte around them differs.
TEST_F(AudioTrace, VoiceReleaseRecordsTheObjectsItsCallerHandsOver) {
  constexpr uint32_t kState = 0x40A20000;
  constexpr uint32_t kEntries = 0x40A21000;
  const uint32_t r1 = kStack + 0x100;
  guest_.Commit(kState, 0x2000);
  guest_.FillDistinct(kState, 0x2000);
  guest_.FillDistinct(r1 + 64, 0x200);
  guest_.WriteU32(kState + 4 * 25, kEntries);
  // Two frames, at r1 + 64 and at r1, get the same state and index 2. The record is then at 48 * 2
  // = 96 from the state and the entry at 80 * 2 = 160 from its base.
  for (const uint32_t frame : {r1 + 64, r1}) {
    guest_.WriteU32(frame + 148, kState);
    guest_.WriteU32(frame + 156, 2);
  }
  guest_.WriteU32(r1 + 124, kState + 0x400);
  FindDouble(0x838A2920)->Program();
  const auto first_word = [&](uint32_t address) { return address != 0 ? guest_.ReadU32(address) : 0u; };
  const struct {
    uint32_t lr;
    uint32_t object, record, entry;
  } cases[] = {
      {0x83876458, kState, kState + 96, kEntries + 160},
      {0x83876504, kState, kState + 96, kEntries + 160},
      {0x8387B020, kState + 0x200, kState + 0x327, 0},
      {0x838880CC, kState + 0x200, kState + 0x323, 0},
      {0x8388125C, kState + 0x200, 0, 0},
      {0x838836C8, kState + 0x200, 0, 0},
      {0x838A2DD4, kState + 0x400, 0, 0},
      {0x83870000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    standin::ClearRecordedEvents();
    PPCContext ctx = Context(kVoice);
    ctx.lr = c.lr;
    ctx.r31.u64 = kState + 0x200;
    // r27 and r23 hold different, odd addresses, so the check tells which register gave the record
    // and that it needs no alignment.
    ctx.r27.u64 = kState + 0x327;
    ctx.r23.u64 = kState + 0x323;
    sub_838A2920(ctx, guest_.base());
    const std::vector<XmaLifeEvent> events = EventsOfKind(26);
    ASSERT_EQ(events.size(), 1u) << std::hex << c.lr;
    const XmaLifeEvent& event = events[0];
    EXPECT_EQ(event.object, c.object) << std::hex << c.lr;
    EXPECT_EQ(event.record, c.record) << std::hex << c.lr;
    // Bits 1, 2 and 4 say that object, record and entry were read; a return address the hook does
    // not know gives 0.
    const uint32_t read = (c.object != 0 ? 1 : 0) | (c.record != 0 ? 2 : 0) | (c.entry != 0 ? 4 : 0);
    EXPECT_EQ(event.flags2 & 7, read) << std::hex << c.lr;
    // The object starts at index 40, the 48-byte record fills 168 to 179 and the entry follows at
    // 180.
    EXPECT_EQ(event.words[40], first_word(c.object)) << std::hex << c.lr;
    EXPECT_EQ(event.words[168], first_word(c.record)) << std::hex << c.lr;
    EXPECT_EQ(event.words[180], first_word(c.entry)) << std::hex << c.lr;
  }
  EXPECT_EQ(FindDouble(0x838A2920)->call_count(), std::size(cases));
  FindDouble(0x838A2920)->Reset();
}

TEST_F(AudioTrace, TraceClosedByTheRuntimeEmitsNothing) {
  // The environment switch is still on, so the runtime's answer alone closes the trace, even for a
  // call that would otherwise emit.
  standin::SetEnabled(false);
  FindDouble(0x83870960)->Program();
  PPCContext ctx = Context(kVoice);
  sub_83870960(ctx, guest_.base());
  EXPECT_FALSE(AudioTraceEnabled());
  EXPECT_EQ(standin::RecordedEventCount(), 0u);
  FindDouble(0x83870960)->Reset();
}

TEST_F(AudioTrace, StackChainStopsAtTheFirstFrameThatIsNoFrame) {
  struct Case {
    const char* why;
    uint32_t second;  // the word at the first frame
    uint32_t pairs;
  };
  const uint32_t first = kStack + 0x1000;
  // The first frame is good in each case, so one pair is the least. 0x100010 is 16 bytes above 1
  // MiB and still 16-aligned, so the distance alone stops the walk.
  const Case cases[] = {{"not 16-aligned", first + 0x108, 1},
                        {"not above", first, 1},
                        {"more than 1 MiB above", first + 0x100010, 1},
                        {"a frame", first + 0x100, 2}};
  for (const Case& c : cases) {
    guest_.WriteU32(kStack + 0x100, first);
    guest_.WriteU32(first - 8, 0x83000001);
    guest_.WriteU32(first, c.second);
    guest_.WriteU32(first + 0x100 - 8, 0x83000002);
    guest_.WriteU32(first + 0x100, 0);
    GuestStackChain chain{};
    CollectGuestStackChain(chain, kStack + 0x100);
    EXPECT_EQ(chain.count, c.pairs) << c.why;
  }
  // Links 20 frames to show that the walk stops at 15 pairs even where the chain goes on.
  for (uint32_t i = 0; i < 20; ++i) guest_.WriteU32(kStack + 0x100 + 0x100 * i, kStack + 0x200 + 0x100 * i);
  GuestStackChain chain{};
  CollectGuestStackChain(chain, kStack + 0x100);
  EXPECT_EQ(chain.count, 15u);
}

TEST(AudioCostTable, SeventeenthCollidingKeyIsAMissAndNotStored) {
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 17; ++i) keys.push_back(0x51020000 + i * 0x40000);  // one home bucket, used by no other test
  AudioCostResult result{};
  for (size_t i = 0; i < 16; ++i) {
    // The first flag records the two amounts and the second asks for a reset; with both off the
    // call is a plain lookup.
    RecordAudioCost(result, keys[i], 10, 20, true, false);
    ASSERT_EQ(result.found, 1u) << i;
  }
  // A lookup first, to learn the miss count so far; the recording after it then adds exactly one.
  RecordAudioCost(result, keys[16], 10, 20, false, false);
  const uint32_t misses = result.misses;
  RecordAudioCost(result, keys[16], 10, 20, true, false);
  EXPECT_EQ(result.found, 0u);
  EXPECT_EQ(result.misses, misses + 1);
  RecordAudioCost(result, keys[16], 0, 0, false, false);
  EXPECT_EQ(result.found, 0u);
  EXPECT_EQ(result.misses, misses + 1) << "a lookup counts no miss";
  // The sixteenth key still has its entry, with the sums 10 + 1 and 20 + 2, so the refused key did
  // not displace it.
  RecordAudioCost(result, keys[15], 1, 2, true, false);
  EXPECT_EQ(result.count, 2u);
  EXPECT_EQ(result.sum, 11u);
  EXPECT_EQ(result.second_sum, 22u);
}

TEST(AudioCostTable, ResetStartsANewGenerationAndZeroIsNeverAKey) {
  AudioCostResult result{};
  RecordAudioCost(result, 0x52000040, 3, 4, true, false);
  const uint32_t generation = result.generation;
  // The reset call leaves result as it was; the new generation and the emptied count appear with
  // the next lookup, which still finds the key.
  RecordAudioCost(result, 0x52000040, 0, 0, false, true);
  EXPECT_EQ(result.generation, generation);
  EXPECT_EQ(result.count, 1u);
  RecordAudioCost(result, 0x52000040, 0, 0, false, false);
  EXPECT_EQ(result.found, 1u);
  EXPECT_GT(result.generation, generation);
  EXPECT_EQ(result.count, 0u);
  RecordAudioCost(result, 0, 5, 5, true, false);
  EXPECT_EQ(result.found, 0u);
  RecordAudioCost(result, 0, 0, 0, false, false);
  EXPECT_EQ(result.found, 0u);
}

TEST(AudioRuntimeSize, OtherEventSizeKeepsTheTraceOff) {
  // With an event size other than the hooks expect, the trace must stay off although the runtime
  // enables it, and the game's function must still be called once.
  standin::SetEventSizeAnswer(4847);
  standin::SetEnabled(true);
  GuestMemory guest;
  FindDouble(0x83870960)->Program();
  PPCContext ctx{};
  sub_83870960(ctx, guest.base());
  EXPECT_FALSE(AudioTraceEnabled());
  EXPECT_EQ(standin::RecordedEventCount(), 0u);
  EXPECT_EQ(FindDouble(0x83870960)->call_count(), 1u);
  FindDouble(0x83870960)->Reset();
}

}  // namespace
