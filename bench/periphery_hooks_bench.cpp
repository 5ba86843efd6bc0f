// What the wait, HUD and gate traces (always on), the menu light trace, its
// pass-throughs, the weapon input, co-op and job-pool push traces add to their game
// functions when nothing they look for comes by, each called through the main module's
// function table. Run without the trace switches. Prints nanoseconds per call and ratios
// to the bare translation; the always-on traces' rounds alternate with the bare call's.

#include <rex/runtime.h>

#include <cstdio>
#include <cstring>

#include "call_timing.h"
#include "toolkit/hook_toolkit.h"

using bench::Print;

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();

  // Readable objects whose words and texts match no trigger.
  const uint32_t owner = memory.SystemHeapAlloc(256, 16);
  const uint32_t event = memory.SystemHeapAlloc(256, 16);
  const uint32_t text = memory.SystemHeapAlloc(64, 16);
  std::memcpy(memory.TranslateVirtual(text), "ID_UI_MENU_TITLE", 17);
  const uint32_t holder = memory.SystemHeapAlloc(64, 16);
  qz7::StoreBE32(memory.TranslateVirtual(owner + 16), holder);
  qz7::StoreBE32(memory.TranslateVirtual(holder + 12), text);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x82E00000;
  const double bare = bench::MeasureBare(ctx, base);
  Print("sub_82D409B0 light event fire, switch off",
        bench::NanosecondsPerCall(bench::TableEntry(0x82D409B0), ctx, base), bare);
  Print("sub_82D57A70 light gate node, switch off", bench::NanosecondsPerCall(bench::TableEntry(0x82D57A70), ctx, base),
        bare);
  Print("sub_82F86A48 title input, switch off", bench::NanosecondsPerCall(bench::TableEntry(0x82F86A48), ctx, base),
        bare);
  Print("sub_82FFEE60 weapons message, switch off", bench::NanosecondsPerCall(bench::TableEntry(0x82FFEE60), ctx, base),
        bare);
  Print("sub_82E61968 voice-over enqueue, switches off",
        bench::NanosecondsPerCall(bench::TableEntry(0x82E61968), ctx, base), bare);
  Print("sub_8323EAA0 job-pool push, switch off",
        bench::NanosecondsPerCall(bench::TableEntry(0x8323EAA0), ctx, base), bare);
  Print("sub_82F942B8 pass-through", bench::NanosecondsPerCall(bench::TableEntry(0x82F942B8), ctx, base), bare);

  ctx.r3.u64 = owner;
  ctx.r4.u64 = event;
  ctx.r5.u64 = text;
  const GuestAddress always_on[] = {0x83234888, 0x834A4560, 0x83227438, 0x83497DF0, 0x830A54C0,
                                    0x8349E4C0, 0x83227B30, 0x832D87F8, 0x832D8550};
  for (const GuestAddress address : always_on) {
    ctx.r4.u64 = address == 0x83234888 || address == 0x83227B30 ? text : event;
    ctx.r3.u64 = address == 0x83227438 ? text : owner;
    char what[64];
    std::snprintf(what, sizeof what, "sub_%08X wait trace, nothing matches", address);
    const PPCContext start = ctx;
    const bench::BesideBare timed =
        bench::NanosecondsBesideBare(bench::TableEntry(address), start, base, 2'000'000, 7, [&](PPCContext& call) {
          call.r3.u64 = start.r3.u64;
          call.r4.u64 = start.r4.u64;
        });
    Print(what, timed.nanoseconds, timed.bare);
  }
  return 0;
}
