// What the texture lifetime, payload and owner traces and the invalid-texture guard add
// to their game functions, each called through the main module's function table on a
// live texture: with their switches absent, and (in a second run of this program, which it starts itself with
// QZ7_TEXTURE_OWNER_TRACE set) the decal free with nothing watched. Prints nanoseconds
// per call and ratios to the bare translation.

#include <rex/runtime.h>

#include <cstdio>

#include "call_timing.h"
#include "toolkit/hook_toolkit.h"

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();
  const uint32_t texture = memory.SystemHeapAlloc(192, 16);
  qz7::StoreBE32(memory.TranslateVirtual(texture), 0x82A26788);
  qz7::StoreBE32(memory.TranslateVirtual(texture + 4), 2);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.r3.u64 = texture;
  ctx.r4.u64 = 3;
  ctx.r5.u64 = texture + 60;
  ctx.lr = 0x82E00000;
  const double bare = bench::MeasureBare(ctx, base);
  if (qz7::EnvPresent(L"QZ7_TEXTURE_OWNER_TRACE")) {
    bench::Print("sub_82D6F4A0 decal free, traced, nothing watched",
                 bench::NanosecondsPerCall(bench::TableEntry(0x82D6F4A0), ctx, base), bare);
    return 0;
  }
  const struct {
    GuestAddress address;
    const char* what;
  } rows[] = {
      {0x82EC07F8, "sub_82EC07F8 add reference, switches off"},
      {0x82E76348, "sub_82E76348 release reference, switch off"},
      {0x82E75D70, "sub_82E75D70 destroy, switch off"},
      {0x82CB5EF0, "sub_82CB5EF0 GPU texture bind, switches off"},
      {0x82D6F4A0, "sub_82D6F4A0 decal free, switch off"},
      {0x82DCA510, "sub_82DCA510 bundle step, switch off"},
      {0x82EC0788, "sub_82EC0788 texture destructor, switch off"},
      {0x82D12248, "sub_82D12248 release (second kind), switch off"},
      {0x8301C4F0, "sub_8301C4F0 decal lookup, switch off"},
  };
  for (const auto& row : rows) {
    bench::Print(row.what, bench::NanosecondsPerCall(bench::TableEntry(row.address), ctx, base), bare);
  }
  // The invalid-texture guard (always on) binding a live texture: its type table and the
  // table's slot 14 lie in the image. Rounds beside the bare call's.
  memory.LookupHeap(0x82A20000)->Commit(0x82A20000, 0x10000);
  qz7::StoreBE32(memory.TranslateVirtual(0x82A26788 + 56), 0x82CB1000);
  PPCContext bind = ctx;
  bind.r5.u64 = texture;
  const bench::BesideBare guard = bench::NanosecondsBesideBare(bench::TableEntry(0x82E73440), bind, base, 2'000'000,
                                                               7, [&](PPCContext& call) { call.r5.u64 = texture; });
  bench::Print("sub_82E73440 texture guard, live texture", guard.nanoseconds, guard.bare);
  return bench::RunAgainWith(L"QZ7_TEXTURE_OWNER_TRACE", L"");
}
