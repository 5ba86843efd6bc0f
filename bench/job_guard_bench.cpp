// What the job-node history's hooks add to their game functions when nothing is traced:
// the two memory guards with the trace switched off, then (in a second process, as the
// switch is read once) with it on over a range outside the node window, and a pool hook
// with it on for a node outside the window. Each is called through the main module's
// function table as translated callers call it; figures are ns per call and ratios to
// the bare translation (the chain hook's to the bare call timed beside it).

#include <rex/runtime.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "call_timing.h"

namespace {

using bench::Print;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool on = argc > 1 && std::wcscmp(argv[1], L"on") == 0;
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* base = runtime->memory()->virtual_membase();
  PPCContext ctx{};
  ctx.r3.u64 = 0x40001000;  // a destination (and a node) outside the window
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0x40;
  ctx.lr = 0x82E00000;
  const double bare = bench::MeasureBare(ctx, base, on);
  const char* mode = on ? "on, range outside the window" : "off";
  char label[96];
  std::snprintf(label, sizeof(label), "fill guard sub_83A34EE0, trace %s", mode);
  Print(label, bench::NanosecondsPerCall(bench::TableEntry(0x83A34EE0), ctx, base), bare);
  std::snprintf(label, sizeof(label), "copy guard sub_83A34F80, trace %s", mode);
  Print(label, bench::NanosecondsPerCall(bench::TableEntry(0x83A34F80), ctx, base), bare);
  // Timed beside the bare call: rounds of the two alternate.
  const bench::BesideBare chain =
      bench::NanosecondsBesideBare(bench::TableEntry(0x832405A0), ctx, base, 2'000'000, 9, [](PPCContext&) {});
  std::snprintf(label, sizeof(label), "chain hook sub_832405A0, trace %s", on ? "on, node outside" : "off");
  Print(label, chain.nanoseconds, chain.bare);
  if (on) {
    ctx.r3.u64 = 0x40001000;
    Print("cancel hook sub_8323EC58, trace on, node outside",
          bench::NanosecondsPerCall(bench::TableEntry(0x8323EC58), ctx, base), bare);
    return 0;
  }
  return bench::RunAgainWith(L"QZ7_JOB_TRACE", L"on");
}
