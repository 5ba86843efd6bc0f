// What a hook adds to a call of a game function: the bare translation beside a hook
// whose switch is off, a hook that only runs guarded work (GuardHookWork's save and
// restore of the hook's name in a TLS slot of the thread block), a hook that reads four
// guest words each checked, and one that checks an object once and reads four fields
// through a view; each called through the function table as translated callers call it.
// Prints nanoseconds per call and the ratios to the bare call.

#include <rex/runtime.h>

#include <cstdio>

#include "call_timing.h"
#include "hook_cost_bench_translated.h"
#include "toolkit/hook_toolkit.h"

namespace {

uint32_t word_sum = 0;

}  // namespace

QZ7_HOOK(82B00100);
void sub_82B00100(PPCContext& ctx, uint8_t* base) {
  static const bool trace = qz7::EnvPresent(L"QZ7_BENCH_TRACE_NEVER_SET");
  if (trace) {
    qz7::GuardHookWork(__func__, [&] { QZ7_LOG_WARN("QZ7_BENCH r3={:08X}", ctx.r3.u32); });
  }
  __imp__sub_82B00100(ctx, base);
}

QZ7_HOOK(82B00200);
void sub_82B00200(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t object = ctx.r3.u32;
    for (uint32_t i = 0; i < 4; ++i) word_sum += ReadGuestWordOrZero(base, object + 4 * i);
  });
  __imp__sub_82B00200(ctx, base);
}

QZ7_HOOK(82B00400);
void sub_82B00400(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] {
    const GuestObjectView object(base, ctx.r3.u32, 16);
    if (!object) return;
    for (uint32_t i = 0; i < 4; ++i) word_sum += object.Word(4 * i);
  });
  __imp__sub_82B00400(ctx, base);
}

QZ7_HOOK(82B00500);
void sub_82B00500(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] { word_sum += ctx.r3.u32 & 1; });
  __imp__sub_82B00500(ctx, base);
}

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* base = runtime->memory()->virtual_membase();
  const uint32_t object = runtime->memory()->SystemHeapAlloc(64, 16);
  PPCContext ctx{};
  ctx.r3.u64 = object;

  const double bare = bench::NanosecondsPerCall(bench::TableEntry(0x82B00300), ctx, base);
  const struct {
    const char* what;
    GuestAddress hook;
  } hooks[] = {{"hook with its switch off", 0x82B00100},
               {"hook with guarded work only", 0x82B00500},
               {"hook reading 4 guest words, each checked", 0x82B00200},
               {"hook reading 4 fields of one object view", 0x82B00400}};
  std::printf("%-44s %7.2f ns/call\n", "bare translation call", bare);
  for (const auto& hook : hooks) {
    const double cost = bench::NanosecondsPerCall(bench::TableEntry(hook.hook), ctx, base);
    std::printf("%-44s %7.2f ns/call  (%.2fx)\n", hook.what, cost, cost / bare);
  }
  return word_sum == 0xFFFFFFFF ? 2 : 0;
}
