/*
 * Keeps the audio event log and the figures behind the two exported C functions. Event producers
 * append through XmaLifeRecord, while the functions in standin set the answers and read or clear
 * the log. The switch, the total and the figures are atomics; the event list needs the recorder's
 * mutex.
 */
#include "rex/audio.h"

#include <atomic>
#include <mutex>

namespace rex::audio::diagnostic {
namespace {

constexpr size_t kKeptEvents = 4096;

std::atomic<int32_t> event_size_answer{static_cast<int32_t>(sizeof(XmaLifeEvent))};
std::atomic<bool> enabled{false};
std::atomic<uint64_t> recorded{0};
std::atomic<uint64_t> costs[3] = {};

struct Recorder {
  std::mutex mutex;
  std::vector<XmaLifeEvent> events;
};

// Allocated once and never deleted, so a thread that still records during process exit finds a
// live mutex and vector.
Recorder& Events() {
  static Recorder* const recorder = new Recorder;
  return *recorder;
}

}  // namespace

bool XmaLifeEnabled() { return enabled.load(std::memory_order_relaxed); }

void XmaLifeRecord(const XmaLifeEvent& event) {
  // Counts each event, also those the full list drops: after 5000 calls the list holds 4096 and
  // the count says 5000.
  recorded.fetch_add(1);
  Recorder& recorder = Events();
  std::lock_guard lock(recorder.mutex);
  if (recorder.events.size() < kKeptEvents) recorder.events.push_back(event);
}

namespace standin {

void SetEventSizeAnswer(int32_t size) { event_size_answer.store(size); }
void SetEnabled(bool on) { enabled.store(on); }

std::vector<XmaLifeEvent> RecordedEvents() {
  Recorder& recorder = Events();
  std::lock_guard lock(recorder.mutex);
  return recorder.events;
}

uint64_t RecordedEventCount() { return recorded.load(); }

void ClearRecordedEvents() {
  Recorder& recorder = Events();
  std::lock_guard lock(recorder.mutex);
  recorder.events.clear();
  recorded.store(0);
}

void SetXmaThreadCost(uint64_t first, uint64_t second, uint64_t third) {
  costs[0].store(first);
  costs[1].store(second);
  costs[2].store(third);
}

}  // namespace standin
}  // namespace rex::audio::diagnostic

extern "C" int32_t rex_qz7_audio_sample_trace_event_size() { return rex::audio::diagnostic::event_size_answer.load(); }

extern "C" void rex_qz7_xma_thread_cost(uint64_t* first, uint64_t* second, uint64_t* third) {
  uint64_t* const out[] = {first, second, third};
  for (int i = 0; i < 3; ++i) {
    // A caller may pass null for a figure it does not want.
    if (out[i] != nullptr) *out[i] = rex::audio::diagnostic::costs[i].load();
  }
}
