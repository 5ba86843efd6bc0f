// What the game-fix and partner-gear hooks add to their game functions on the paths
// that run all the time, each called through the main module's function table as
// translated callers call it. Prints nanoseconds per call and ratios to the bare
// translation (the table entry of a function without a hook). The player-scope hook's
// window path waits 30 s for its first window to close; its path with the quality-of-life
// gear fix off comes from a second run of this program.

#include <rex/kernel.h>
#include <rex/runtime.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "call_timing.h"
#include "toolkit/hook_toolkit.h"

using bench::Print;

namespace {

constexpr char kLoadFixOffRun[] = "--load-fix-off";
constexpr uint32_t kPlayerClassWord = 0x82A3F850;
constexpr DWORD kFirstWindowMs = 30100;

void PrintBesideBare(const char* what, const PPCContext& ctx, uint8_t* base) {
  const bench::BesideBare cost =
      bench::NanosecondsBesideBare(bench::TableEntry(0x82FAAC18), ctx, base, 10'000'000, 5, [](PPCContext&) {});
  Print(what, cost.nanoseconds, cost.bare);
}

// The player-scope hook with a player receiver on the game's main guest thread.
PPCContext PlayerScopeCall(rex::memory::Memory& memory) {
  const uint32_t player = memory.SystemHeapAlloc(0x400, 16);
  qz7::StoreBE32(memory.TranslateVirtual(player), kPlayerClassWord);
  PPCContext ctx{};
  ctx.r1.u64 = 0x7000F000;
  ctx.lr = 0x82E00000;
  ctx.r3.u64 = player;
  return ctx;
}

// Without the gear fix: the quality-of-life file says so before any hook reads it.
int LoadFixOffRun(rex::memory::Memory& memory) {
  wchar_t folder[MAX_PATH] = {};
  wchar_t file[MAX_PATH] = {};
  if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"qz7", 0, file) == 0) return 1;
  const HANDLE handle = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  const char text[] = "ausruestung_ladefix = aus\r\n";
  DWORD written = 0;
  WriteFile(handle, text, sizeof(text) - 1, &written, nullptr);
  CloseHandle(handle);
  SetEnvironmentVariableW(L"QZ7_QOL_SETTINGS", file);
  uint8_t* base = memory.virtual_membase();
  const rex::system::XThread thread(1, true, true);
  const PPCContext ctx = PlayerScopeCall(memory);
  PrintBesideBare("sub_82FAAC18, player, ausruestung_ladefix off", ctx, base);
  DeleteFileW(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  rex::memory::Memory& memory = *runtime->memory();
  uint8_t* base = memory.virtual_membase();
  if (argc > 1 && std::strcmp(argv[1], kLoadFixOffRun) == 0) return LoadFixOffRun(memory);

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

  {
    const rex::system::XThread thread(1, true, true);
    PPCContext player = PlayerScopeCall(memory);
    bench::TableEntry(0x82FAAC18)(player, base);  // opens the first window: no soldiers, never complete
    std::printf("(waiting %lu ms for the first gear window to close)\n", kFirstWindowMs);
    std::fflush(stdout);
    Sleep(kFirstWindowMs);
    bench::TableEntry(0x82FAAC18)(player, base);
    PrintBesideBare("sub_82FAAC18, player, main thread, window closed", player, base);
  }
  return bench::RunAgainWith(L"QZ7_BENCH_LOAD_FIX_OFF", L"--load-fix-off");
}
