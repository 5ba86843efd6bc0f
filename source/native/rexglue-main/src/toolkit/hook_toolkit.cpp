/*
 * Supplies what hooks share: a cached logger, environment reads, a time gate, a list of load steps
 * that runs once, and checks and reads of the process's own memory. LoadStep objects add their
 * functions to the list, and RunLoadSteps later runs them through GuardHookWork. The range checks
 * query protections region by region, while ReadOwnMemory makes no query and lets a fault end its
 * copy.
 */
#include "toolkit/hook_toolkit.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace qz7 {
namespace {

constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;
// Write-copy pages count as writable, since a store to one goes to a private copy.
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
// Reads up to this size are copied through the stack, longer ones through the heap.
constexpr size_t kStackCopyBytes = 256;

// Every region of [host, host + length) is committed and its protection has none of
// `forbidden` and (when `required` is not 0) one of `required`.
bool RegionsAllow(const void* host, size_t length, DWORD forbidden, DWORD required) {
  const auto* cursor = static_cast<const uint8_t*>(host);
  const uint8_t* end = cursor + length;
  // Rejects a range that wraps past the top of the address space.
  if (end < cursor) return false;
  // The body runs at least once, so a length of 0 still checks the region at host.
  do {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(cursor, &info, sizeof(info)) == 0 || info.State != MEM_COMMIT) return false;
    if ((info.Protect & forbidden) != 0) return false;
    if (required != 0 && (info.Protect & required) == 0) return false;
    cursor = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
  } while (cursor < end);
  return true;
}

}  // namespace

spdlog::logger* CoreLogger() {
  static const rex::LogCategory category = rex::RegisterLogCategory("core");
  // Threads racing on the first call may each look the logger up. A null result is asked for again
  // on the next call.
  static std::atomic<spdlog::logger*> logger{nullptr};
  spdlog::logger* found = logger.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = rex::GetLoggerRaw(category);
    logger.store(found, std::memory_order_release);
  }
  return found;
}

void LogHookException(const char* hook, const char* what) {
  // One budget for all hooks together, not one per hook.
  static LogBudget lines(16);
  if (lines.Take()) QZ7_LOG_ERROR("QZ7_HOOK {}: own work ended by an exception: {}", hook, what);
}

// With no buffer the call returns the size needed including the terminator, so a variable set to
// an empty text gives 1 and is present.
bool EnvPresent(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) != 0; }

std::optional<std::wstring> EnvValue(const wchar_t* name, size_t buffer_units) {
  std::wstring buffer(buffer_units, L'\0');
  const DWORD result = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer_units));
  if (result == 0) return std::nullopt;
  // When the buffer is too small, the result is the size needed with the terminator: with 4 units,
  // "abc" gives 3 and fits, "abcd" gives 5 and comes back as an empty string.
  if (result >= buffer_units) return std::wstring();
  buffer.resize(result);
  return buffer;
}

bool EnvStartsWithOne(const wchar_t* name, size_t buffer_units) {
  const std::optional<std::wstring> value = EnvValue(name, buffer_units);
  return value && !value->empty() && (*value)[0] == L'1';
}

bool TimeGate::Pass() {
  // The added one leaves 0 free to mean that nothing has passed yet. With an interval of 100, a
  // pass at tick 500 stores 501; tick 599 is refused (600 - 501 = 99) and tick 600 passes.
  const uint64_t now_plus_one = TickCount() + 1;
  uint64_t last = last_pass_plus_one_.load(std::memory_order_relaxed);
  if (last != 0 && now_plus_one - last < interval_ms_) return false;
  // Of several threads that loaded the same last pass, one wins the exchange and the others get
  // false.
  return last_pass_plus_one_.compare_exchange_strong(last, now_plus_one, std::memory_order_relaxed);
}

void LogThreadNotStarted(const char* name, const char* reason) {
  QZ7_LOG_WARN("{} thread not started: {}", name, reason);
}

namespace {

struct LoadSteps {
  std::mutex mutex;
  std::vector<std::pair<const char*, void (*)()>> steps;
  bool ran = false;
};

// Built on first use, so steps added by any file's static initialisation find it.
LoadSteps& TheLoadSteps() {
  static LoadSteps steps;
  return steps;
}

}  // namespace

LoadStep::LoadStep(const char* name, void (*step)()) {
  LoadSteps& steps = TheLoadSteps();
  std::lock_guard lock(steps.mutex);
  steps.steps.emplace_back(name, step);
}

void RunLoadSteps() {
  LoadSteps& steps = TheLoadSteps();
  std::vector<std::pair<const char*, void (*)()>> to_run;
  {
    std::lock_guard lock(steps.mutex);
    if (steps.ran) return;
    // Set before the steps run, so a second call returns at once, even while the first is still
    // running them.
    steps.ran = true;
    // The copy lets the steps run without the lock, so a step can itself construct a LoadStep
    // without deadlock.
    to_run = steps.steps;
  }
  for (const auto& [name, step] : to_run) GuardHookWork(name, step);
}

// The answer describes the moment of the query; the protection can change right after it.
bool IsRangeCommittedReadable(const void* host, size_t length) { return RegionsAllow(host, length, kUnreadable, 0); }

bool IsWritableRange(const void* host, size_t length) { return RegionsAllow(host, length, kUnreadable, kWritable); }

// Copies into a private buffer first, so a fault part way leaves out untouched. The final memcpy
// is a plain one: out must be writable for the full length.
bool ReadOwnMemory(const void* host, void* out, size_t length) {
  uint8_t on_stack[kStackCopyBytes];
  std::vector<uint8_t> on_heap(length > kStackCopyBytes ? length : 0);
  uint8_t* copy = length > kStackCopyBytes ? on_heap.data() : on_stack;
  if (!CopyFaultTolerant(copy, host, length)) return false;
  std::memcpy(out, copy, length);
  return true;
}

}  // namespace qz7
