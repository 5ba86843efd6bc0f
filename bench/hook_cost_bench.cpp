// What a hook adds to a call of a game function: the bare translation beside a hook
// whose switch is off and a hook that reads four guest words, each called through the
// function table as translated callers call it. Prints nanoseconds per call and ratios.

#include <rex/runtime.h>

#include <cstdio>

#include "call_timing.h"
#include "hook_cost_bench_translated.h"
#include "hook_toolkit.h"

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
    if (!IsGuestRangeReadable(base, object, 16)) return;
    for (uint32_t i = 0; i < 4; ++i) word_sum += GuestWordAt(base, object + 4 * i);
  });
  __imp__sub_82B00200(ctx, base);
}

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* base = runtime->memory()->virtual_membase();
  const uint32_t object = runtime->memory()->SystemHeapAlloc(64, 16);
  PPCContext ctx{};
  ctx.r3.u64 = object;

  const double bare = bench::NanosecondsPerCall(bench::TableEntry(0x82B00300), ctx, base);
  const double switch_off = bench::NanosecondsPerCall(bench::TableEntry(0x82B00100), ctx, base);
  const double reads = bench::NanosecondsPerCall(bench::TableEntry(0x82B00200), ctx, base);
  std::printf("bare translation call       %7.2f ns/call\n", bare);
  std::printf("hook with its switch off    %7.2f ns/call  (%.2fx)\n", switch_off, switch_off / bare);
  std::printf("hook reading 4 guest words  %7.2f ns/call  (%.2fx)\n", reads, reads / bare);
  return word_sum == 0xFFFFFFFF ? 2 : 0;
}
