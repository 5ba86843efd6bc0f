#pragma once

// The hook toolkit: what every hook of the game host and the main module is built from.
//
// A hook replaces one game function by its guest address. It has the translated-function
// signature and is defined at global scope; QZ7_HOOK puts it into this binary's function
// table in place of the translation, and it calls the translation __imp__sub_<address>
// (declared in the module's generated <module>_translated.h) exactly once on every path.
// Its own work runs guarded: an exception ends that work, never the game.
//
//   QZ7_HOOK(83F33C50);
//   void sub_83F33C50(PPCContext& ctx, uint8_t* base) {
//     const uint32_t caller = static_cast<uint32_t>(ctx.lr);  // LR, read on entry
//     static const bool trace = qz7::EnvPresent(L"QZ7_SOLDIER_TRACE");  // read once
//     static qz7::LogBudget lines(64);
//     qz7::GuardHookWork(__func__, [&] {
//       const uint32_t object = ctx.r3.u32;
//       if (trace && IsGuestRangeReadable(base, object, 4) && lines.Take()) {
//         QZ7_LOG_WARN("QZ7_SPAWN object={:08X} vt={:08X} caller={:08X}", object,
//                      qz7::LoadBE32(qz7::GuestToHost(base, object)), caller);
//       }
//     });
//     __imp__sub_83F33C50(ctx, base);
//   }
//
// Another game function is called as the game would call it, on a copy of the registers
// with r1 lowered by the amount the feature reserves (256 to 2048 bytes); the hook's own
// registers stay as they were:
//
//   const PPCContext done = qz7::CallGuest(ctx, base, __imp__sub_832F1FE0, 512,
//                                          [&](PPCContext& call) { call.r3.u64 = id; });
//   const uint32_t asset = done.r3.u32;
//
// Conventions: switches are read once into function-local statics: EnvPresent (presence),
// EnvStartsWithOne(name, 8) (first character "1"), EnvStartsWithOne(name, 4) (a value of
// at most three characters beginning with "1"), EnvValue. Traces are bounded by
// LogBudget, TimeGate or BoundedKeySet. Lines go to the category "core" at warn level
// unless said otherwise, guest addresses as "{:08X}"; a line logged in GuardHookWork's
// lambda carries the hook's name. Guest memory is big-endian: LoadBE32/StoreBE32 on
// GuestToHost addresses, after IsGuestRangeReadable or IsReadableRange
// (soldier_observer.h). ReadOwnMemory stands in for ReadProcessMemory on the own
// process: under Wine that call "succeeds" with zeros on unreadable pages, so the range
// is confirmed with VirtualQuery first. Write only where IsWritableRange holds.
//
// Hook files are linked as objects (not from a static library), so their registrations
// run; every QZ7_HOOK address must be in the module's address list (the generator
// checks). TickCount, SleepMilliseconds, IsKeyDown and IsOwnProcessInFront come from
// hook_platform.cpp in the product and from tests/fixtures/hook_fakes.h in tests.
//
// Tests: fixtures::GuestMemory lays out guest memory, fixtures::LogCapture collects the
// lines, rex::translated::FindDouble(address)->Program(...) decides what a translation
// does and records its calls (Reset it afterwards). A switch is tested in a process of
// its own: a ctest entry with its own environment (qz7_register_test ... ENV ... ARGS
// --gtest_filter=...).

#include <rex/logging.h>
#include <rex/ppc_context.h>
#include <rex/translated.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qz7 {

// Registration of a hook in this binary's function table, made by QZ7_HOOK.
struct HookRegistration {
  HookRegistration(GuestAddress address, GuestFunction hook) { rex::translated::ReplaceFunction(address, hook); }
};

// Logging: the "core" logger, or null while the runtime's logging is not set up.
spdlog::logger* CoreLogger();
void LogHookException(const char* hook, const char* what);

// The function name a log line carries: a line logged directly in the lambda of
// GuardHookWork carries the name of the hook it guards.
inline thread_local const char* guarded_hook = nullptr;
inline const char* LogFunctionName(const char* function) {
  return guarded_hook != nullptr && std::strcmp(function, "operator()") == 0 ? guarded_hook : function;
}

// Runs a hook's own work; an exception is logged (a few lines per process) and ends only
// that work.
template <typename Work>
void GuardHookWork(const char* hook, Work&& work) noexcept {
  const char* outer = guarded_hook;
  guarded_hook = hook;
  try {
    work();
  } catch (const std::exception& error) {
    LogHookException(hook, error.what());
  } catch (...) {
    LogHookException(hook, "unknown exception");
  }
  guarded_hook = outer;
}

// Environment switches. Present: the variable exists (an empty value included).
bool EnvPresent(const wchar_t* name);
// The value read into a buffer of `buffer_units` UTF-16 units: nothing when the read
// gives 0 (unset or empty), an empty text when the value does not fit.
std::optional<std::wstring> EnvValue(const wchar_t* name, size_t buffer_units);
// The value fits `buffer_units` and begins with "1".
bool EnvStartsWithOne(const wchar_t* name, size_t buffer_units);

// At most `lines` lines per process.
class LogBudget {
 public:
  constexpr explicit LogBudget(uint32_t lines) : limit_(lines) {}
  bool Take() {
    return used_.load(std::memory_order_relaxed) < limit_ && used_.fetch_add(1, std::memory_order_relaxed) < limit_;
  }

 private:
  uint32_t limit_;
  std::atomic<uint32_t> used_{0};
};

// Passes once, then again only when `interval_ms` have gone by since the last pass.
class TimeGate {
 public:
  constexpr explicit TimeGate(uint64_t interval_ms) : interval_ms_(interval_ms) {}
  bool Pass();

 private:
  uint64_t interval_ms_;
  std::atomic<uint64_t> last_pass_plus_one_{0};  // 0: never passed
};

// Keys already handled, at most `Capacity`; once full, nothing new is taken.
template <typename Key, size_t Capacity>
class BoundedKeySet {
 public:
  // True when the key is new and there was room for it.
  bool InsertNew(const Key& key) {
    std::lock_guard lock(mutex_);
    if (keys_.size() >= Capacity) return false;
    return keys_.insert(key).second;
  }

 private:
  std::mutex mutex_;
  std::set<Key> keys_;
};

// Platform seam (hook_platform.cpp; fakes in tests).
uint64_t TickCount();             // GetTickCount64
void SleepMilliseconds(uint32_t milliseconds);  // Sleep, for the module's own threads
bool IsKeyDown(int virtual_key);  // high bit of GetAsyncKeyState
bool IsOwnProcessInFront();       // the foreground window belongs to this process

// Guest memory: host address of a guest address (+0x1000 at and above 0xE0000000),
// applied to each accessed address.
inline uint8_t* GuestToHost(uint8_t* base, uint32_t address) {
  return base + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}
inline uint32_t LoadBE32(const uint8_t* host) {
  return uint32_t{host[0]} << 24 | uint32_t{host[1]} << 16 | uint32_t{host[2]} << 8 | host[3];
}
inline uint16_t LoadBE16(const uint8_t* host) { return static_cast<uint16_t>(host[0] << 8 | host[1]); }
inline void StoreBE32(uint8_t* host, uint32_t value) {
  host[0] = static_cast<uint8_t>(value >> 24);
  host[1] = static_cast<uint8_t>(value >> 16);
  host[2] = static_cast<uint8_t>(value >> 8);
  host[3] = static_cast<uint8_t>(value);
}

// The whole host range is committed and neither no-access nor guarded (it may span
// several regions).
bool IsRangeCommittedReadable(const void* host, size_t length);
// As IsRangeCommittedReadable, and every page is writable.
bool IsWritableRange(const void* host, size_t length);
// ReadProcessMemory on the own process after IsRangeCommittedReadable; true when all
// `length` bytes were read.
bool ReadOwnMemory(const void* host, void* out, size_t length);

// Calls a game function on a copy of `ctx` with r1 lowered by `stack_bytes` and the
// argument registers set by `set_arguments`; returns the copy as the callee left it.
template <typename SetArguments>
PPCContext CallGuest(const PPCContext& ctx, uint8_t* base, GuestFunction function, uint32_t stack_bytes,
                     SetArguments&& set_arguments) {
  PPCContext call = ctx;
  call.r1.u64 = ctx.r1.u64 - stack_bytes;
  set_arguments(call);
  function(call, base);
  return call;
}

}  // namespace qz7

// Declares the hook sub_<hex> and registers it at guest address 0x<hex>.
#define QZ7_HOOK(hex)                             \
  void sub_##hex(PPCContext& ctx, uint8_t* base); \
  [[maybe_unused]] static const ::qz7::HookRegistration qz7_hook_registration_##hex { 0x##hex##u, &sub_##hex }

// A log line under "core" with the calling function's name; nothing while the logger
// is absent or its level is above the line's.
#define QZ7_LOG(level, ...)                                                                                          \
  do {                                                                                                               \
    spdlog::logger* qz7_logger = ::qz7::CoreLogger();                                                                \
    if (qz7_logger != nullptr && qz7_logger->should_log(level)) {                                                    \
      qz7_logger->log(spdlog::source_loc{__FILE__, __LINE__, ::qz7::LogFunctionName(__func__)}, level, __VA_ARGS__); \
    }                                                                                                                \
  } while (false)
#define QZ7_LOG_INFO(...) QZ7_LOG(spdlog::level::info, __VA_ARGS__)
#define QZ7_LOG_WARN(...) QZ7_LOG(spdlog::level::warn, __VA_ARGS__)
#define QZ7_LOG_ERROR(...) QZ7_LOG(spdlog::level::err, __VA_ARGS__)
