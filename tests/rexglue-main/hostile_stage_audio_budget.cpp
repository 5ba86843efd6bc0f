#include "rexglue-main/hostile_stage.h"

namespace hostile {

namespace {

// A voice block of 32 words: word 5 a block of 32 words, word 14 its sub-block of 8
// words, word 18 the sub-block's entries.
uint32_t Voice(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  const uint32_t voice = objects.Allocate(128);
  const uint32_t block = stage.Keep(objects.Allocate(128), 128);
  const uint32_t sub_block = objects.Allocate(32);
  for (uint32_t i = 0; i < 32; ++i) stage.guest().WriteU32(voice + 4 * i, 0x100 + i);
  for (uint32_t i = 0; i < 8; ++i) stage.guest().WriteU32(sub_block + 4 * i, 0x200 + i);
  stage.guest().WriteU32(voice + 4 * 5, block);
  stage.guest().WriteU32(voice + 4 * 14, sub_block);
  stage.guest().WriteU32(voice + 4 * 18, 3);
  return stage.Keep(voice, 128);
}

// A voice manager: +232 its voice list, entries 24 bytes apart from the list's +4, each
// with four words at +60; +264 the count (low 16 bits), a decoy entry after the last.
uint32_t VoiceManager(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  constexpr uint32_t kEntries = 3;
  const uint32_t manager = objects.Allocate(272);
  const uint32_t list = objects.Allocate(4 + 24 * (kEntries + 1));
  for (uint32_t i = 0; i <= kEntries; ++i) {
    const uint32_t entry = objects.Allocate(80);
    for (uint32_t word = 0; word < 4; ++word) stage.guest().WriteU32(entry + 60 + 4 * word, 0x6000 + 16 * i + word);
    stage.guest().WriteU32(list + 4 + 24 * i, entry);
  }
  stage.guest().WriteU32(manager + 232, list);
  stage.guest().WriteU32(manager + 264, 0x00050000 | kEntries);
  stage.Keep(list, 4 + 24 * kEntries);
  return stage.Keep(manager, 272);
}

// A decoder: +2544 a record of 10 words, +2620 its voice manager, +2632 a pair of words.
uint32_t Decoder(Stage& stage, uint32_t manager) {
  const uint32_t decoder = stage.objects().Allocate(2640);
  for (uint32_t i = 0; i < 10; ++i) stage.guest().WriteU32(decoder + 2544 + 4 * i, 0x2544000 + i);
  stage.guest().WriteU32(decoder + 2620, manager);
  stage.guest().WriteU32(decoder + 2632, 0x2632000);
  stage.guest().WriteU32(decoder + 2636, 0x2632001);
  return stage.Keep(decoder, 2640);
}

// A decode list: its bounds, then two entries, each with its 40-byte record at +236 and
// its state word at +272 (bit 28 set in the second).
uint32_t DecodeList(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  const uint32_t list = objects.Allocate(16);
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t entry = objects.Allocate(276);
    for (uint32_t word = 0; word < 10; ++word) stage.guest().WriteU32(entry + 236 + 4 * word, 0x236000 + word);
    stage.guest().WriteU32(entry + 272, i == 0 ? 0 : 0x10000000);
    stage.guest().WriteU32(list + 8 + 4 * i, entry);
    stage.Keep(entry, 276);
  }
  stage.guest().WriteU32(list, list + 8);
  stage.guest().WriteU32(list + 4, list + 16);
  return stage.Keep(list, 16);
}

// The XMA context: its counter record of four words at +244.
uint32_t XmaContext(Stage& stage) {
  const uint32_t context = stage.objects().Allocate(260);
  for (uint32_t i = 0; i < 4; ++i) stage.guest().WriteU32(context + 244 + 4 * i, 1 + i);
  return stage.Keep(context, 260);
}

// The voices, decoder, decode list and context of the trace hooks, and an object whose
// voice lies at +4 (the voice events hand it over in r3 or r4).
void BuildVoices(Stage& stage) {
  const uint32_t voice = Voice(stage);
  const uint32_t holder = stage.Keep(stage.objects().Allocate(16), 16);
  stage.guest().WriteU32(holder + 4, voice);
  Decoder(stage, VoiceManager(stage));
  DecodeList(stage);
  XmaContext(stage);
}

}  // namespace

StageArea AudioBudgetStage() {
  return {
      .name = "audio_budget",
      .hooks = {
          "sub_83870960", "sub_83870680", "sub_8386BAF8", "sub_838A2920", "sub_8386FF30", "sub_82E2E8F8",
          "sub_83870188", "sub_8386E750", "sub_838A6780", "sub_82E300E0", "sub_83868B30", "sub_8386AFF8",
      },
      .build = BuildVoices,
      .unreachable = {
          {"sub_838A6780", "its work times the voice worker and claims a profiler slot only: no guest access"},
      },
      // Without the audio trace each hook only calls the game (the decode step divides its
      // budget in r5).
      .only_with_switches = {
          "sub_83870960", "sub_83870680", "sub_8386BAF8", "sub_838A2920", "sub_8386FF30", "sub_82E2E8F8",
          "sub_83870188", "sub_8386E750", "sub_82E300E0", "sub_83868B30", "sub_8386AFF8",
      },
  };
}

}  // namespace hostile
