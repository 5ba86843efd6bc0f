#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>
#include <span>

// Delta-time probes ("dtprobe" in FPSTEST_MODE): wrappers of game functions that count
// the calls and the candidate frame times (above 0 and at most 0.2 s) each receives.

struct DtProbeRow {
  GuestAddress function;
  const char* kind;  // "f1" the register f1, "m" a float at rN + offset, "s" the same when 1.0 follows it
  uint16_t reg;
  uint16_t offset;
};

struct DtProbeCounter {
  std::atomic<int32_t> calls{0};
  std::atomic<int32_t> steps{0};
  std::atomic<uint64_t> sum{0};  // microseconds
};

// The probed rows in ascending order of guest address, and their counters (same index).
std::span<const DtProbeRow> DtProbeTable();
std::span<DtProbeCounter> DtProbeCounters();

// Logs every row with steps since the last report and starts its counts again.
void FpsConstCountLog();
