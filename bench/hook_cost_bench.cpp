// What a hook adds to a call of a game function: the bare translation beside a hook
// whose switch is off, a hook that only runs guarded work (GuardHookWork's save and
// restore of the hook's name in a TLS slot of the thread block), a hook that makes four
// guarded reads of guest words, and one that tests an object once and reads four fields
// through a view (each read at its own offset, as hooks read named fields); each called
// through the function table as translated callers call it. Two rows show the least a
// hook pays for a thread word set during the game's call and for a clock read after it.
// Each row is timed in rounds that alternate with the bare translation's, and its ratio
// is to that bare call. The last row reads a page given back: each of its reads is a
// fault that the toolkit's handler resumes.
#include <rex/runtime.h>

#include <windows.h>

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
    word_sum += ReadGuestWordOrZero(base, object) + ReadGuestWordOrZero(base, object + 4) +
                ReadGuestWordOrZero(base, object + 8) + ReadGuestWordOrZero(base, object + 12);
  });
  __imp__sub_82B00200(ctx, base);
}

QZ7_HOOK(82B00400);
void sub_82B00400(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] {
    const GuestObjectView object(base, ctx.r3.u32, 16);
    if (!object) return;
    word_sum += object.Word(0) + object.Word(4) + object.Word(8) + object.Word(12);
  });
  __imp__sub_82B00400(ctx, base);
}

QZ7_HOOK(82B00500);
void sub_82B00500(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] { word_sum += ctx.r3.u32 & 1; });
  __imp__sub_82B00500(ctx, base);
}

// The least a hook pays that keeps a thread word set during the game's call: it calls the
// game and returns, where the others jump to it.
const qz7::ThreadWord scope_word;

QZ7_HOOK(82B00600);
void sub_82B00600(PPCContext& ctx, uint8_t* base) {
  void** const place = scope_word.Place();
  if (place == nullptr) return __imp__sub_82B00600(ctx, base);
  void* const outer = *place;
  *place = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(outer) | 2);
  __imp__sub_82B00600(ctx, base);
  *place = outer;
}

// The least a hook pays that reads the clock after the game's call.
QZ7_HOOK(82B00700);
void sub_82B00700(PPCContext& ctx, uint8_t* base) {
  __imp__sub_82B00700(ctx, base);
  word_sum += static_cast<uint32_t>(qz7::TickCount()) & 1;
}

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* base = runtime->memory()->virtual_membase();
  const uint32_t object = runtime->memory()->SystemHeapAlloc(64, 16);
  const uint32_t given_back = runtime->memory()->SystemHeapAlloc(0x3000, 0x1000) + 0x1000;
  DWORD old = 0;
  VirtualProtect(runtime->memory()->TranslateVirtual(given_back), 0x1000, PAGE_NOACCESS, &old);
  PPCContext ctx{};
  ctx.r3.u64 = object;

  const GuestFunction bare = bench::TableEntry(0x82B00300);
  const struct {
    const char* what;
    GuestAddress hook;
    uint32_t object;
    int calls;
  } hooks[] = {{"hook with its switch off", 0x82B00100, object, 2'000'000},
               {"hook with guarded work only", 0x82B00500, object, 2'000'000},
               {"four guarded reads (ReadGuestWordOrZero)", 0x82B00200, object, 2'000'000},
               {"one object view, four fields", 0x82B00400, object, 2'000'000},
               {"a thread word set around the game's call", 0x82B00600, object, 2'000'000},
               {"a clock read after the game's call", 0x82B00700, object, 2'000'000},
               {"four guarded reads of a page given back", 0x82B00200, given_back, 2'000}};
  for (const auto& hook : hooks) {
    ctx.r3.u64 = hook.object;
    const bench::BesideBare cost =
        bench::NanosecondsBesideBare(bench::TableEntry(hook.hook), ctx, base, hook.calls, 11, [](PPCContext&) {}, bare);
    std::printf("%-44s %9.2f ns/call  (%.2fx a bare call of %.2f ns)\n", hook.what, cost.nanoseconds,
                cost.nanoseconds / cost.bare, cost.bare);
  }
  return word_sum == 0xFFFFFFFF ? 2 : 0;
}
