// What the scavenge and client visual hooks add to their game functions outside a
// scavenge apply and a traced packet, the paths that run all the time, each called
// through the main module's function table and timed beside the bare translation. Run
// it once without switches and once with QZ7_SOLDIER_TRACE=1 (a bind outside a traced
// packet); QZ7_LOOK_SWAP adds the socket list hook's scope test.

#include <rex/runtime.h>

#include <cstdio>

#include "call_timing.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr int kCalls = 2'000'000;
constexpr int kRounds = 9;
constexpr GuestAddress kCustomizeApplyBodyReturn = 0x8313E6B0;

}  // namespace

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();
  const uint32_t object = memory.SystemHeapAlloc(64, 16);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x82E00000;
  ctx.r3.u64 = object;
  ctx.r4.u64 = object;
  ctx.r5.u64 = object;
  const struct {
    const char* name;
    GuestAddress address;
    GuestAddress lr;
  } rows[] = {
      {"sub_830064E8 visual packet", 0x830064E8, 0x82E00000},
      {"sub_830A0CC0 visual bind", 0x830A0CC0, 0x82E00000},
      {"sub_83004BD0 outfit clear", 0x83004BD0, 0x82E00000},
      {"sub_83006B38 outfit apply", 0x83006B38, 0x82E00000},
      {"sub_831593F0 AI socket list build", 0x831593F0, 0x82E00000},
      {"sub_83179468 body selection, another caller", 0x83179468, 0x82E00000},
      {"sub_83179468 body selection, from the apply", 0x83179468, kCustomizeApplyBodyReturn},
      {"sub_830DF688 asset selection", 0x830DF688, 0x82E00000},
  };
  std::printf("QZ7_SOLDIER_TRACE %s, QZ7_LOOK_SWAP %s\n", qz7::EnvPresent(L"QZ7_SOLDIER_TRACE") ? "on" : "off",
              qz7::EnvPresent(L"QZ7_LOOK_SWAP") ? "on" : "off");
  for (const auto& row : rows) {
    PPCContext call = ctx;
    call.lr = row.lr;
    const bench::BesideBare cost =
        bench::NanosecondsBesideBare(bench::TableEntry(row.address), call, base, kCalls, kRounds, [](PPCContext&) {});
    bench::Print(row.name, cost.nanoseconds, cost.bare);
  }
  return 0;
}
