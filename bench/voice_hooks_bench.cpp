// What the control-swap, voice-over and texture-guard hooks add to their game functions
// on the paths that run all the time, each called through the main module's function
// table beside the bare translation (the table entry of a function without a hook), with
// the real platform seam; and how long a failed co-op route search takes. The control
// swap reads its switch once per process, so its figure comes from a second run of this
// program with QZ7_CONTROL_SWAP set.

#include <rex/runtime.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>

#include "call_timing.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "role_observer/voice.h"

namespace {

constexpr uint32_t kTypeTable = 0x82B40000;
constexpr wchar_t kControlSwapRun[] = L"--control-swap";

uint32_t word_sum = 0;
GuestFunction bare_translation = nullptr;

// The four-word hook of hook_cost_bench, over the same bare translation.
void FourWordHook(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t object = ctx.r3.u32;
    if (!IsGuestRangeReadable(base, object, 16)) return;
    for (uint32_t i = 0; i < 4; ++i) word_sum += GuestWordAt(base, object + 4 * i);
  });
  bare_translation(ctx, base);
}

// One cached range test and the bare translation: what a guarded read costs by itself.
void OneRangeTest(PPCContext& ctx, uint8_t* base) {
  if (IsGuestRangeReadable(base, ctx.r3.u32, 4)) word_sum += GuestWordAt(base, ctx.r3.u32);
  bare_translation(ctx, base);
}

void Print(const char* what, double nanoseconds, double bare) {
  std::printf("%-52s %8.2f ns/call  (%.2fx)\n", what, nanoseconds, nanoseconds / bare);
}

bool Commit(rex::memory::Memory& memory, uint32_t address, uint32_t size) {
  return VirtualAlloc(memory.TranslateVirtual(address), size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void KeyRead(PPCContext& ctx, uint8_t* base) {
  if (qz7::IsKeyDown(0x77)) ++word_sum;
  bare_translation(ctx, base);
}

int ControlSwapRun(rex::memory::Memory& memory) {
  uint8_t* base = memory.virtual_membase();
  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  bench::TableEntry(0x8313A170)(ctx, base);  // this thread enters control
  bare_translation = bench::TableEntry(bench::kBareTranslation);
  const double bare = bench::NanosecondsPerCall(bench::TableEntry(bench::kBareTranslation), ctx, base);
  Print("sub_830733E0, QZ7_CONTROL_SWAP, control thread, F8 up",
        bench::NanosecondsPerCall(bench::TableEntry(0x830733E0), ctx, base), bare);
  Print("the F8 key read alone, with the bare translation", bench::NanosecondsPerCall(KeyRead, ctx, base), bare);
  return 0;
}

// This program again, with QZ7_CONTROL_SWAP set, its output on the same console.
bool RunControlSwapProcess() {
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return false;
  std::wstring command = L"\"" + std::wstring(path) + L"\" " + kControlSwapRun;
  SetEnvironmentVariableW(L"QZ7_CONTROL_SWAP", L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  const bool started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"QZ7_CONTROL_SWAP", nullptr);
  if (!started) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();
  if (argc > 1 && std::wcscmp(argv[1], kControlSwapRun) == 0) return ControlSwapRun(memory);
  bare_translation = bench::TableEntry(bench::kBareTranslation);

  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x82E00000;
  const double bare = bench::NanosecondsPerCall(bare_translation, ctx, base);
  std::printf("%-52s %8.2f ns/call\n", "bare translation call", bare);
  Print("sub_830733E0, switches off", bench::NanosecondsPerCall(bench::TableEntry(0x830733E0), ctx, base), bare);

  // A live texture: its type table in the image, slot 14 in the code.
  if (!Commit(memory, kTypeTable, 0x1000)) return 1;
  qz7::StoreBE32(memory.TranslateVirtual(kTypeTable + 56), 0x82CB1000);
  const uint32_t texture = memory.SystemHeapAlloc(80, 16);
  qz7::StoreBE32(memory.TranslateVirtual(texture), kTypeTable);
  ctx.r3.u64 = texture;
  ctx.r5.u64 = texture;
  Print("four-word hook (as in hook_cost_bench)", bench::NanosecondsPerCall(FourWordHook, ctx, base), bare);
  Print("one cached range test", bench::NanosecondsPerCall(OneRangeTest, ctx, base), bare);
  Print("sub_82E73440, a live texture", bench::NanosecondsPerCall(bench::TableEntry(0x82E73440), ctx, base), bare);

  // A failed search: 4 MiB around the event, no counterpart.
  const uint32_t window = memory.SystemHeapAlloc(4u << 20, 0x1000);
  if (window == 0) return 1;
  const uint32_t source = window + (2u << 20);
  double best_ms = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    RouteSearch search;
    FindRouteEvent(base, source, "OS_04_01", &search);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best_ms = std::min(best_ms, elapsed.count());
    if (round == 0) std::printf("failed route search: %u regions, %llu bytes\n", search.regions,
                                static_cast<unsigned long long>(search.bytes));
  }
  std::printf("%-52s %8.2f ms\n", "failed route search", best_ms);
  std::fflush(stdout);
  if (!RunControlSwapProcess()) return 1;
  return word_sum == 0xFFFFFFFF ? 2 : 0;
}
