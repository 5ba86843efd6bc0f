// The AI timing budget scan: lists the game's TimingConstantData records and, with
// "aibudget", doubles each record's UpdateTimePerFrame once.

#include <cstdio>
#include <map>
#include <string>

#include "fps_experiment/hooks.h"
#include "toolkit/guest_regions.h"

namespace {

constexpr uint32_t kKernelPollMs = 500;
constexpr uint32_t kPasses = 400;
constexpr uint32_t kShortPasses = 40;
constexpr uint32_t kShortPauseMs = 15000;
constexpr uint32_t kLongPauseMs = 60000;
constexpr uint32_t kBegin = 0x40000000;
constexpr uint32_t kEnd = 0x80000000;
constexpr uint32_t kRecordBytes = 44;
constexpr uint32_t kUpdateTimePerFrame = 12;
constexpr uint8_t kTimingConstantDataVtable[4] = {0x82, 0xBC, 0x0A, 0xF8};
constexpr size_t kListLimit = 1999;

// The value the scan wrote into each record it doubled, so that a record is doubled
// once, and again only after the game has put another value there. What a pass
// remembers is what it saw: a record that is gone (its level unloaded) is forgotten, so
// the memory never holds more than the records of one pass.
class DoubledRecords {
 public:
  // Doubles the value at `host` (guest address `guest`) when it lies in (0.5, 10) and is
  // not the value written here last; the new value, or nothing.
  std::optional<float> Double(uint8_t* host, uint32_t guest, float value) {
    const auto written = previous_.find(guest);
    if (written != previous_.end() && written->second == value) {
      current_[guest] = value;
      return std::nullopt;
    }
    if (!(value > 0.5f && value < 10.0f)) return std::nullopt;
    const float doubled = value + value;
    uint8_t bytes[4];
    fps_hooks::StoreBEF32(bytes, doubled);
    if (!fps_hooks::StoreWritableHostBytes(host, bytes, sizeof(bytes))) return std::nullopt;
    current_[guest] = doubled;
    return doubled;
  }

  // Ends a pass: the records doubled and seen in it are the next pass's memory.
  void EndPass() {
    previous_ = std::move(current_);
    current_.clear();
  }

 private:
  std::map<uint32_t, float> previous_;
  std::map<uint32_t, float> current_;
};

std::string Entry(uint32_t guest, const uint8_t* record) {
  float values[8];
  for (int i = 0; i < 8; ++i) values[i] = fps_hooks::LoadBEF32(record + kUpdateTimePerFrame + 4 * i);
  char entry[256];
  std::snprintf(entry, sizeof(entry), " %08X[%g | %g %g %g %g %g %g %g]", guest, values[0], values[1], values[2],
                values[3], values[4], values[5], values[6], values[7]);
  return entry;
}

void ScanPass(uint8_t* base, DoubledRecords& doubled) {
  static const bool budget = FpsModeHas("aibudget");
  int32_t count = 0;
  std::string list;
  WalkReadableRegions(base + kBegin, base + kEnd, RegionCut::kClipped, [&](const uint8_t* b, const uint8_t* e) {
    for (const uint8_t* cursor = b; cursor < e;) {
      const int64_t offset = FindBytes(cursor, e, kTimingConstantDataVtable, sizeof(kTimingConstantDataVtable));
      if (offset < 0) break;
      const uint8_t* p = cursor + offset;
      cursor = p + 1;
      uint8_t record[kRecordBytes];
      if ((p - b) % 4 != 0 || e - p < kRecordBytes || !CopyReadableBytes(record, p, sizeof(record))) continue;
      ++count;
      const auto guest = static_cast<uint32_t>(p - base);
      if (budget) {
        uint8_t* host = base + guest + kUpdateTimePerFrame;
        const float value = fps_hooks::LoadBEF32(record + kUpdateTimePerFrame);
        if (const std::optional<float> now = doubled.Double(host, guest, value)) {
          fps_hooks::StoreBEF32(record + kUpdateTimePerFrame, *now);
          QZ7_LOG_WARN("QZ7_FPSTEST aibudget {:08X} UpdateTimePerFrame -> {}", guest, *now);
        }
      }
      if (list.size() <= kListLimit) list += Entry(guest, record);
    }
    return true;
  });
  doubled.EndPass();
  QZ7_LOG_WARN("QZ7_FPSTEST aiscan TimingConstantData count={}{}", count, list);
}

}  // namespace

void AiScan() {
  uint8_t* base = WaitForGuestBase(kKernelPollMs);
  DoubledRecords doubled;
  for (uint32_t pass = 0; pass < kPasses; ++pass) {
    qz7::SleepMilliseconds(pass < kShortPasses ? kShortPauseMs : kLongPauseMs);
    ScanPass(base, doubled);
  }
}
