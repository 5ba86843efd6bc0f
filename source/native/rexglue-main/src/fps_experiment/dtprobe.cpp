/*
 * Counts how often seven game functions are called and which of their arguments look like frame
 * times. At load, a wrapper is registered for each function; it samples the table's rows for that
 * function and then runs the translated original. Samples go into atomic counters that share the
 * table's row index, and FpsConstCountLog drains them into log lines. Without "dtprobe" in
 * FPSTEST_MODE the wrappers only forward the call and the report returns at once.
 */
#include "fps_experiment/dtprobe.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

constexpr float kLongestStep = 0.2f;

// Rows of one function must stay adjacent, because ProbeRows starts at the first and stops where
// the address changes.
constexpr DtProbeRow kDtProbeTable[] = {
    {0x82CB0D88, "f1", 0, 0}, {0x82CB33F0, "m", 4, 20}, {0x82CB33F0, "m", 4, 16}, {0x82CE1580, "s", 4, 4},
    {0x82CE1580, "m", 4, 8},  {0x82CE15B8, "m", 3, 12}, {0x82CE15B8, "m", 3, 16}, {0x82CE1BB8, "s", 4, 4},
    {0x82CE1BB8, "m", 4, 0},  {0x82CE1D80, "m", 3, 12}, {0x82CE3BE0, "m", 4, 32}, {0x82CE3BE0, "m", 4, 40},
};
constexpr size_t kRows = std::size(kDtProbeTable);

DtProbeCounter dt_probe_counters[kRows];

// Set once while the module loads, before any wrapper runs.
uint8_t dt_probe_flag = 0;

void InitDtProbe() {
  const char* mode = std::getenv("FPSTEST_MODE");
  dt_probe_flag = mode != nullptr && std::strstr(mode, "dtprobe") != nullptr ? 1 : 0;
}

constexpr size_t FirstRowOf(GuestAddress function) {
  for (size_t row = 0; row < kRows; ++row) {
    if (kDtProbeTable[row].function == function) return row;
  }
  return kRows;
}

// Only r3 to r6 are supported; any other number yields 0, which ProbeRows rejects as an address.
uint32_t RegisterLow(const PPCContext& ctx, uint16_t reg) {
  switch (reg) {
    case 3:
      return ctx.r3.u32;
    case 4:
      return ctx.r4.u32;
    case 5:
      return ctx.r5.u32;
    case 6:
      return ctx.r6.u32;
    default:
      return 0;
  }
}

float GuestFloatAt(uint8_t* base, uint32_t address) { return std::bit_cast<float>(GuestWordAt(base, address)); }

// Zero, negative, NaN and too long values count as calls only. A step of 1/60 s adds 16666 to the
// sum, the fraction being cut off.
void CountValue(DtProbeCounter& counter, float value) {
  counter.calls.fetch_add(1);
  if (value > 0.0f && value <= kLongestStep) {
    counter.sum.fetch_add(static_cast<uint64_t>(value * 1'000'000.0f));
    counter.steps.fetch_add(1);
  }
}

// The rows of one function, in table order; a row whose register holds no usable
// address ends the probing of this call.
void ProbeRows(size_t first, const PPCContext& ctx, uint8_t* base) {
  for (size_t row = first; row < kRows && kDtProbeTable[row].function == kDtProbeTable[first].function; ++row) {
    const DtProbeRow& probe = kDtProbeTable[row];
    DtProbeCounter& counter = dt_probe_counters[row];
    if (probe.kind[0] == 'f') {
      CountValue(counter, static_cast<float>(ctx.f1.f64));
      continue;
    }
    const uint32_t reg = RegisterLow(ctx, probe.reg);
    // Added in 64 bits, so that a register near the top of the address space cannot wrap round to
    // a low address.
    const uint64_t address = uint64_t{reg} + probe.offset;
    const uint32_t bytes = probe.kind[0] == 's' ? 8 : 4;
    if (reg < 0x10000 || address + bytes > 0x100000000ull ||
        !IsGuestRangeReadable(base, static_cast<uint32_t>(address), bytes)) {
      // Neither this row nor the function's later ones count the call, so rows of one function can
      // report different call totals.
      return;
    }
    const auto at = static_cast<uint32_t>(address);
    // The word after the value must be exactly 1.0f (0x3F800000); otherwise the call is counted
    // without a step.
    if (probe.kind[0] == 's' && GuestWordAt(base, at + 4) != 0x3F800000u) {
      counter.calls.fetch_add(1);
      continue;
    }
    CountValue(counter, GuestFloatAt(base, at));
  }
}

[[gnu::noinline]] void ProbeRowsGuarded(size_t first, const PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("DtProbeWrapper", [&] { ProbeRows(first, ctx, base); });
}

template <GuestAddress Function, GuestFunction Translation>
void DtProbeWrapper(PPCContext& ctx, uint8_t* base) {
  static_assert(FirstRowOf(Function) < kRows);
  // Probing comes before the translation, while the registers still hold the caller's arguments.
  if (dt_probe_flag == 1) ProbeRowsGuarded(FirstRowOf(Function), ctx, base);
  Translation(ctx, base);
}

struct DtProbeFunction {
  GuestAddress address;
  GuestFunction wrapper;
};

// One wrapper per probed function; none of these addresses has a QZ7_HOOK of its own.
constexpr DtProbeFunction kDtProbeFunctions[] = {
    {0x82CB0D88, DtProbeWrapper<0x82CB0D88, __imp__sub_82CB0D88>},
    {0x82CB33F0, DtProbeWrapper<0x82CB33F0, __imp__sub_82CB33F0>},
    {0x82CE1580, DtProbeWrapper<0x82CE1580, __imp__sub_82CE1580>},
    {0x82CE15B8, DtProbeWrapper<0x82CE15B8, __imp__sub_82CE15B8>},
    {0x82CE1BB8, DtProbeWrapper<0x82CE1BB8, __imp__sub_82CE1BB8>},
    {0x82CE1D80, DtProbeWrapper<0x82CE1D80, __imp__sub_82CE1D80>},
    {0x82CE3BE0, DtProbeWrapper<0x82CE3BE0, __imp__sub_82CE3BE0>},
};

[[maybe_unused]] const bool dt_probe_registered = [] {
  // The flag is set before the first wrapper is registered, so no wrapper sees it change.
  InitDtProbe();
  for (const DtProbeFunction& function : kDtProbeFunctions) {
    rex::translated::ReplaceFunction(function.address, function.wrapper);
  }
  return true;
}();

}  // namespace

std::span<const DtProbeRow> DtProbeTable() { return kDtProbeTable; }
std::span<DtProbeCounter> DtProbeCounters() { return dt_probe_counters; }

// A wrapper adds calls, then sum, then steps; the report takes steps first, so every step
// it reports brings its sum. A row without steps keeps a sum still in flight.
void FpsConstCountLog() {
  if (dt_probe_flag != 1) return;
  for (size_t row = 0; row < kRows; ++row) {
    DtProbeCounter& counter = dt_probe_counters[row];
    const int32_t steps = counter.steps.exchange(0);
    const int32_t calls = counter.calls.exchange(0);
    // The calls are already reset here, so those of a row without steps are dropped unreported.
    if (steps == 0) continue;
    const uint64_t sum = counter.sum.exchange(0);
    const DtProbeRow& probe = kDtProbeTable[row];
    // The sum is logged in seconds, so sum / steps is the mean step: 60 steps of 16666
    // microseconds print as 1.000.
    QZ7_LOG_WARN("QZ7_FPSTEST dt {:08X} {}{}+{} calls={} steps={} sum={:.3f}", probe.function, probe.kind, probe.reg,
                 probe.offset, calls, steps, static_cast<double>(sum) / 1'000'000.0);
  }
}
