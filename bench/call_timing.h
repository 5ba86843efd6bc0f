#pragma once

// Timing of guest-function calls for the hook benchmarks.

#include <rex/ppc_context.h>
#include <rex/translated.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace bench {

// One benchmark row: the time per call and its ratio to the bare call.
inline void Print(const char* what, double nanoseconds, double bare) {
  std::printf("%-52s %7.2f ns/call  (%.2fx)\n", what, nanoseconds, nanoseconds / bare);
}

// The function the binary's table holds for the guest address, as translated callers
// find it; null when the address is not listed.
inline GuestFunction TableEntry(GuestAddress address) {
  for (const GuestFunctionEntry& entry : rex::translated::FunctionTable()) {
    if (entry.guest == address) return entry.host;
  }
  return nullptr;
}

// A function without a hook: the bare translation the rows' ratios are taken to.
inline constexpr GuestAddress kBareTranslation = 0x82CB0000;

// The fastest of `rounds` rounds of `calls` calls on the same registers, in nanoseconds
// per call.
inline double NanosecondsPerCall(GuestFunction function, PPCContext& ctx, uint8_t* base, int calls = 10'000'000,
                                 int rounds = 5) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) function(ctx, base);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / calls);
  }
  return best;
}

// Times the bare translation on these registers and prints its row unless `quiet`.
inline double MeasureBare(PPCContext& ctx, uint8_t* base, bool quiet = false) {
  const double bare = NanosecondsPerCall(TableEntry(kBareTranslation), ctx, base);
  if (!quiet) std::printf("%-52s %7.2f ns/call\n", "bare translation call", bare);
  return bare;
}

// The same with `before_round` run before each round (its cost not counted) and
// `prepare` before each call on a copy of `start` (its cost counted).
template <typename Prepare, typename BeforeRound>
double NanosecondsPerPreparedCall(GuestFunction function, const PPCContext& start, uint8_t* base, int calls,
                                  int rounds, Prepare&& prepare, BeforeRound&& before_round) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    before_round();
    PPCContext ctx = start;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      prepare(ctx);
      function(ctx, base);
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - begin;
    best = std::min(best, elapsed.count() / calls);
  }
  return best;
}

// A row timed beside the bare translation (`bare`, kBareTranslation's by default): rounds
// alternate between the two on the same registers, so a machine that changes speed
// during the run slows both alike. The fastest round of each, in nanoseconds per call.
struct BesideBare {
  double nanoseconds;
  double bare;
};
template <typename Prepare>
BesideBare NanosecondsBesideBare(GuestFunction function, const PPCContext& start, uint8_t* base, int calls,
                                 int rounds, Prepare&& prepare, GuestFunction bare = TableEntry(kBareTranslation)) {
  BesideBare best{1e300, 1e300};
  for (int round = 0; round < rounds; ++round) {
    best.bare = std::min(best.bare, NanosecondsPerPreparedCall(bare, start, base, calls, 1, prepare, [] {}));
    best.nanoseconds =
        std::min(best.nanoseconds, NanosecondsPerPreparedCall(function, start, base, calls, 1, prepare, [] {}));
  }
  return best;
}

// Runs this program again with `variable` set to "1" and `arguments` after its path,
// sharing its output; the run's exit code.
inline int RunAgainWith(const wchar_t* variable, const wchar_t* arguments) {
  std::fflush(stdout);
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + arguments;
  SetEnvironmentVariableW(variable, L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace bench
