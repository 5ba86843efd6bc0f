#pragma once

#include <cstdint>
#include <vector>

#include "rex/export.h"

// The audio diagnostics recorder: the main module hands it trace events of the game's
// audio voice and XMA code. The module finds these entry points by name at run time.

namespace rex::audio::diagnostic {

// One trace event, 4848 bytes, zero-filled before use. Areas whose meaning depends on
// the kind hold their values in the order the event's builder lists them.
struct XmaLifeEvent {
  uint32_t kind;
  uint32_t marker;  // 0xFFFFFFFF
  uint32_t producer;
  uint32_t guest_lr;
  uint32_t voice;
  uint32_t object;
  uint32_t record;
  uint32_t flags;
  uint32_t flags2;
  uint32_t host_thread_id;
  uint32_t sequence;
  uint32_t stack_count;
  uint64_t start_ns;
  uint64_t end_ns;
  uint64_t duration_ns;
  uint32_t cost_generation;
  uint32_t cost_found;
  uint32_t cost_misses;
  uint32_t cost_valid;
  uint64_t cost_count;
  uint64_t cost_sum;
  uint64_t cost_second_sum;
  uint64_t values[40];
  uint32_t registers[32];
  uint32_t stack[15][2];  // guest frame address, saved return address
  uint32_t words[1042];
};
static_assert(sizeof(XmaLifeEvent) == 4848);

// Whether events are wanted now.
REX_API bool XmaLifeEnabled();
REX_API void XmaLifeRecord(const XmaLifeEvent& event);

// Control of this stand-in: the event size it answers, whether it is enabled, the
// events it recorded (the first 4096 are kept; all are counted) and the costs of its
// XMA thread.
namespace standin {
REX_API void SetEventSizeAnswer(int32_t size);
REX_API void SetEnabled(bool enabled);
REX_API std::vector<XmaLifeEvent> RecordedEvents();
REX_API uint64_t RecordedEventCount();
REX_API void ClearRecordedEvents();
REX_API void SetXmaThreadCost(uint64_t first, uint64_t second, uint64_t third);
}  // namespace standin

}  // namespace rex::audio::diagnostic

extern "C" {
// The size of XmaLifeEvent this runtime records (4848).
REX_API int32_t rex_qz7_audio_sample_trace_event_size();
// The cost values of the runtime's XMA thread; a null pointer is skipped.
REX_API void rex_qz7_xma_thread_cost(uint64_t* first, uint64_t* second, uint64_t* third);
}
