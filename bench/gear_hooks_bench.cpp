// What the game-fix and partner-gear hooks add to their game functions on the paths
// that run all the time, each called through the main module's function table as
// translated callers call it. Prints nanoseconds per call and ratios to the bare
// translation (the table entry of a function without a hook).

#include <rex/runtime.h>

#include <cstdio>

#include "call_timing.h"
#include "toolkit/hook_toolkit.h"

using bench::Print;

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();

  // A node of another kind than a conversation, held where the callout fix looks.
  const uint32_t node = memory.SystemHeapAlloc(64, 16);
  const uint32_t holder = memory.SystemHeapAlloc(16, 16);
  qz7::StoreBE32(memory.TranslateVirtual(node), 0x82A00000);
  qz7::StoreBE32(memory.TranslateVirtual(holder), node + 12);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x82E00000;
  const double bare = bench::MeasureBare(ctx, base);
  Print("sub_82DA6198 from another caller", bench::NanosecondsPerCall(bench::TableEntry(0x82DA6198), ctx, base), bare);
  ctx.r4.u64 = holder;
  Print("sub_82E5C2F8 with a non-conversation node",
        bench::NanosecondsPerCall(bench::TableEntry(0x82E5C2F8), ctx, base), bare);
  ctx.r3.u64 = node;  // not a player: the gear gate opens no window
  Print("sub_82FAAC18, gear gate, no check due", bench::NanosecondsPerCall(bench::TableEntry(0x82FAAC18), ctx, base),
        bare);
  ctx.r4.u64 = 0;
  Print("sub_83A568F0 without a due preload", bench::NanosecondsPerCall(bench::TableEntry(0x83A568F0), ctx, base),
        bare);
  return 0;
}
