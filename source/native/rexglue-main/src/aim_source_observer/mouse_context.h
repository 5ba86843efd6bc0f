#pragma once

// What the native mouse aim files share: each game thread's context, with the aim
// code's own cache of readable regions, the local human it looked up last and its traced
// stick reads.

#include <cstdint>
#include <optional>

#include "aim_source_observer/aim_source_observer.h"
#include "toolkit/thread_slot.h"

namespace mouse_aim {

inline constexpr uint32_t kWeaponsVtable = 0x82AAB3B0;

struct CachedRegion {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  uint64_t time = 0;
};

// What one getter call carries to the source hook inside it.
struct GetterCall {
  uint8_t in_getter = 0;
  uint32_t weapon = 0;
  uint32_t record = 0;
  uint8_t kind = 0;
  uint8_t readable = 0;
  float yaw = 0.0f;
  float pitch = 0.0f;
  uint8_t step_request = 0;
  uint8_t direct_request = 0;
  uint8_t seen = 0;  // the source hook saw a record inside this call
};

// The stick reads of one kind of caller traced on this thread.
struct StickReads {
  uint32_t calls = 0;
  uint32_t nonzero = 0;
  uint64_t line_time = 0;
};

struct MouseThreadContext {
  GetterCall call;
  uint64_t source_line_time = 0;
  uint32_t player = 0;
  uint32_t soldier = 0;
  uint32_t weapons = 0;
  int mnk_user = 0;
  uint64_t lookup_time = 0;
  bool looked_up = false;
  uint32_t logged_player = 0;
  uint32_t logged_soldier = 0;
  uint8_t hud_answer = 0;
  uint64_t hud_time = 0;
  bool hud_asked = false;
  bool step_key_down = false;
  bool sampled[2] = {};  // yaw, pitch
  uint64_t sample_time[2] = {};
  CachedRegion regions[8];
  uint32_t next_region = 0;
  StickReads stick_reads[2];  // analog, no-drain
};

inline qz7::ThreadSlot<MouseThreadContext> ThreadContexts;

// The usable guest range [0x40000000, 0xE0000000) is committed and accessible, from
// this thread's cache of 8 regions (999 ms) when it can. The cache decides; it never
// makes a read safe: the words are read by the toolkit's accesses, and one whose page was
// given back since reads as nothing.
bool IsRangeReadable(MouseThreadContext& context, uint8_t* base, uint32_t address, uint64_t length);
std::optional<uint32_t> ReadWord(MouseThreadContext& context, uint8_t* base, uint32_t address);
std::optional<float> ReadFiniteFloat(MouseThreadContext& context, uint8_t* base, uint32_t address);
// The lookup of the local human, refreshed every 250 ms and when the mouse-keyboard user
// changes.
void RefreshLocalHuman(MouseThreadContext& context, uint8_t* base);
// The level HUD is on top, asked at most every 50 ms per thread.
bool LevelHudGate(MouseThreadContext& context, uint8_t* base);

}  // namespace mouse_aim
