// What the role-swap hooks add to their game functions on the paths that run all the
// time, each called through the main module's function table as translated callers
// call it, without any switch in the environment. Prints nanoseconds per call and
// ratios to the bare translation (the table entry of a function without a hook).

#include <rex/runtime.h>

#include <cstdio>

#include "call_timing.h"
#include "toolkit/hook_toolkit.h"
#include "role_observer/role_observer.h"

namespace {

double Measure(GuestAddress address, PPCContext& ctx, uint8_t* base) {
  return bench::NanosecondsPerCall(bench::TableEntry(address), ctx, base);
}

// A row timed beside the bare translation of the same rounds.
void PrintBesideBare(const char* what, GuestAddress address, const PPCContext& ctx, uint8_t* base) {
  const bench::BesideBare cost =
      bench::NanosecondsBesideBare(bench::TableEntry(address), ctx, base, 10'000'000, 5, [](PPCContext&) {});
  bench::Print(what, cost.nanoseconds, cost.bare);
}

}  // namespace

using bench::Print;

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();

  // A screen manager whose top screen is the level HUD.
  const uint32_t manager = memory.SystemHeapAlloc(64, 16);
  const uint32_t stack = memory.SystemHeapAlloc(16, 16);
  const uint32_t screen = memory.SystemHeapAlloc(16, 16);
  const uint32_t descriptor = memory.SystemHeapAlloc(16, 16);
  const uint32_t name = memory.SystemHeapAlloc(32, 16);
  qz7::StoreBE32(memory.TranslateVirtual(manager + 12), stack);
  qz7::StoreBE32(memory.TranslateVirtual(manager + 16), stack + 4);
  qz7::StoreBE32(memory.TranslateVirtual(stack), screen);
  qz7::StoreBE32(memory.TranslateVirtual(screen + 4), descriptor);
  qz7::StoreBE32(memory.TranslateVirtual(descriptor + 8), name);
  std::snprintf(reinterpret_cast<char*>(memory.TranslateVirtual(name)), 32, "UI/Flow/Screen/HD");
  LevelHudManager.store(manager);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x83000010;  // not one of the callers the lookups flip for
  ctx.r3.u64 = memory.SystemHeapAlloc(64, 16);
  ctx.r4.u64 = ctx.r3.u64;
  ctx.r5.u64 = ctx.r3.u64;
  const double bare = Measure(bench::kBareTranslation, ctx, base);
  std::printf("%-52s %7.2f ns/call\n", "bare translation call", bare);

  ObserveHumanCoop(base);  // the next observation is 500 ms away
  Print("sub_82FAAC18 without a due observation", Measure(0x82FAAC18, ctx, base), bare);
  for (const uint8_t bravo : {0, 1}) {
    BravoMode.store(bravo);
    const char* mode = bravo != 0 ? "on" : "off";
    for (const auto& [label, address] : {std::pair{"server player-1 lookup", 0x83428168u},
                                         std::pair{"client player-1 lookup", 0x832C2A30u},
                                         std::pair{"client entity lookup (found)", 0x832C5340u},
                                         std::pair{"server entity lookup (found)", 0x8342A750u}}) {
      char what[96];
      std::snprintf(what, sizeof(what), "%s, Bravo mode %s", label, mode);
      Print(what, Measure(address, ctx, base), bare);
    }
  }
  for (const uint8_t bravo : {0, 1}) {
    BravoMode.store(bravo);
    PrintBesideBare(bravo != 0 ? "sub_832C8058 client soldier query, Bravo mode on"
                               : "sub_832C8058 client soldier query, Bravo mode off",
                    0x832C8058, ctx, base);
  }
  BravoMode.store(0);
  Print("skin getter without switches", Measure(0x832EC0D8, ctx, base), bare);
  Qz7LevelHudOnTop(base);
  const double hud = bench::NanosecondsPerCall([](PPCContext&, uint8_t* memory_base) { Qz7LevelHudOnTop(memory_base); },
                                               ctx, base);
  Print("Qz7LevelHudOnTop on a cached answer", hud, bare);
  const double clock = bench::NanosecondsPerCall([](PPCContext&, uint8_t*) { (void)qz7::TickCount(); }, ctx, base);
  Print("the clock read both of them make (for reference)", clock, bare);
  return 0;
}
