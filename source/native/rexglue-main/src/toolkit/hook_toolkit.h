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
//       const std::optional<uint32_t> type_word = trace ? ReadGuestWord(base, object) : std::nullopt;
//       if (type_word && lines.Take()) {
//         QZ7_LOG_WARN("QZ7_SPAWN object={:08X} vt={:08X} caller={:08X}", object, *type_word, caller);
//       }
//     });
//     __imp__sub_83F33C50(ctx, base);
//   }
//
// Another game function is called as the game would call it, on a copy of the registers
// with r1 lowered by the amount the feature reserves (256 to 2048 bytes) and LR set to the
// return address of the call (the guest address after the game's call instruction, or the
// hooked function's own address for a call the game does not make itself), so a callee
// that decides by caller never sees the hook's caller; the hook's own registers stay as
// they were:
//
//   const PPCContext done = qz7::CallGuest(ctx, base, __imp__sub_832F1FE0, 512, 0x8311B1A4,
//                                          [&](PPCContext& call) { call.r3.u64 = id; });
//   const uint32_t asset = done.r3.u32;
//
// Conventions: switches are read once into function-local statics: EnvPresent (presence),
// EnvStartsWithOne(name, 8) (first character "1"), EnvStartsWithOne(name, 4) (a value of
// at most three characters beginning with "1"), EnvValue. Traces are bounded by
// LogBudget, TimeGate or BoundedKeySet. Lines go to the category "core" at warn level
// unless said otherwise, guest addresses as "{:08X}"; a line logged in GuardHookWork's
// lambda carries the hook's name.
//
// Guest memory: no hook, thread or export touches guest memory with a plain load, store
// or copy (no dereference of GuestToHost or base + address, no memcpy out of or into
// guest memory, no LoadBE32 on it). The game can give a page back at any moment, also
// between a test and the access after it. A readability test (IsReadableRange and the
// Is...Range functions) decides what a hook does; the toolkit's accesses keep the process
// alive: everything in toolkit/guest_access.h (included here) is made of accesses that
// cannot fault, and a word that cannot be read reads as unreadable (0, or nothing), a
// store that cannot be made is a failed store. ReadGuestWord and StoreGuestWord for the
// whole guest space above 0x10000, ReadUsableGuestWord for [0x40000000, 0xE0000000),
// GuestObjectView for an object's fields after one test (table below), CopyGuestBytes and
// StoreGuestBytes for ranges, qz7::ReadGuestByte, ReadGuestFloat, ReadGuestDouble and
// StoreGuestByte; each maps every byte by its own address. A write of several words goes
// through StoreGuestWords or GuestWriteRecord::StoreAll, which write back what they stored
// when a later word fails; their StoreResult says when that write-back was refused too
// (kPartly), which StoredOrLogged logs. A read that faults costs microseconds: where a hook often meets
// memory that is not there, a region test first stays the cheaper path. ReadOwnMemory
// stands in for ReadProcessMemory on the own process (which under Wine "succeeds" with
// zeros on unreadable pages).
//
// A guarded page that an access touches gets its guard back from the fault handler, but
// not atomically: no call sets a page's guard bit alone (VirtualProtect with PAGE_GUARD
// only is refused, error 87) or compares before it sets, and VirtualProtect tells the
// protection it replaced only once it has set its own. So the re-arm queries the page
// and writes the guard onto what it found; when the page's owner changed it between the
// two (made it read-only, say), the queried protection plus the guard stands until the
// re-arm reads that from its write and puts the owner's back (and so on, should the
// owner change it again meanwhile). The guard is on the page all that time: only a second
// touch inside that moment meets the stale protection; a query meets it too. Measured
// under Wine: 16 threads running every hook beside a thread changing protections saw a
// page just made read-only read-write with the guard once in 39,544 changes (120 s), no
// byte of a read-only page changed in 65,855 rounds; one thread flipping a page between
// read-write with the guard and read-only as fast as it can (2.4 million changes in 20 s)
// beside one that touches it made 4,000 of 33,314 re-arms meet an owner's change, the
// stale protection standing a median 3.2 us (99% within 42 us, at most 3 ms, a preempted
// thread), and the owner saw its read-only page read-write 104 times. VirtualQuery costs
// about 0.6 us there, VirtualProtect 2.4-2.7 us, a touch with its re-arm 12.5 us.
//
// Which word reader to take (a feature adds one of its own only for a rule none has):
//   ReadGuestWord              a word anywhere above 0x10000: game data, the stack, memory
//                              at and above 0xE0000000; nothing when it cannot be read now
//   ReadGuestWordOrZero        the same where 0 means "none" (a pointer, a count, a trace)
//   ReadUsableGuestWord        a word of the game heap or image, [0x40000000, 0xE0000000):
//                              a word outside that window is not the object looked for
//   ReadUsableGuestWordOrZero  the same where 0 means "none"
//   GuestWordAt                a word inside a range the hook has just tested
//   GuestObjectView            several fields of one object after one test
//                              (FaultTolerantGuestObject on per-frame paths)
// The four Read... readers take the 64-bit sum of an address and an offset
// (uint64_t{object} + 0x10): a word past 0xFFFFFFFF is unreadable, never the word the sum's
// low 32 bits name. Each of them makes its load now, so a word read after a game call that
// gave its page back reads as unreadable.
//
// Cost: a hook whose first test turns most calls away tests it before anything that makes
// a call and then jumps to the game (return __imp__sub_<address>(ctx, base)); the rest of
// its work, with the game's call, goes to a [[gnu::noinline]] function of its own, so the
// common path needs no frame. The toolkit's accessors and thread words make no call the
// compiler sees on their common paths; their rare ones go through ColdCall
// (toolkit/cold_call.h).
//
// A feature area is a folder of src/ (soldier_observer/, qol/, stability_guard/,
// texture_lifetime_trace/, role_observer/, aim_source_observer/, fps_experiment/,
// audio_budget/, traces/), its files named by topic (role_observer/gear_window.cpp) and
// its shared header named after the area (role_observer/role_observer.h); this toolkit is
// toolkit/, and the code built in both presets (no OS header) is portable/. Includes are
// written from src/: #include "role_observer/gear.h".
//
// Hook files are linked as objects (not from a static library), so their registrations
// run; every QZ7_HOOK address must be in the module's address list (the generator
// checks). The platform seam (TickCount, SleepMilliseconds, StartModuleThread, IsKeyDown,
// IsOwnProcessInFront, PlayBeep, the performance counter, AwaitEvent, SetUpSymbolHandler,
// WriteToFile, FlushFile) comes from toolkit/hook_platform.cpp in the product and from tests/fixtures/hook_fakes.h
// in tests.
//
// The module's own threads start through StartModuleThread, never std::thread: a thread
// that cannot be created is logged and the caller goes on; tests hold, refuse, stop and
// join them (fixtures::FakeThreads), and each thread's sleeps pass by its name
// (fixtures::FakeSleep). A thread that the module starts when it loads is started from a
// load step, not from a static object's constructor, so each test program decides
// whether it runs (by calling RunLoadSteps); the product's DLL load runs them all:
//
//   void StartHotkeyThread() { qz7::StartModuleThread("QZ7_HOTKEYS", [] { PollHotkeys(); }); }
//   [[maybe_unused]] const qz7::LoadStep hotkey_thread("hotkey thread", &StartHotkeyThread);
//
// A static object that decides something at load (a switch, a file read) still does
// that in its constructor and leaves only the thread start to its load step.
//
// Tests: fixtures::GuestMemory lays out guest memory, fixtures::LogCapture collects the
// lines, rex::translated::FindDouble(address)->Program(...) decides what a translation
// does and records its calls (Reset it afterwards). A switch is tested in a process of
// its own: a ctest entry with its own environment (qz7_register_test ... ENV ... ARGS
// --gtest_filter=...). Every hook joins the hostile-data table
// (tests/rexglue-main/hostile_guest_data.cpp) and the hook list of its area's staging file
// (tests/rexglue-main/hostile_stage_<area>.cpp), which builds the objects its work reads
// so that the work runs under the access tracer; and a module thread that touches guest
// memory joins the thread lists of hostile_access_trace_test.cpp, which runs them with
// the guest pages no-access and fails on each access that is not one of the toolkit's.

#include <rex/logging.h>
#include <rex/ppc_context.h>
#include <rex/translated.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "toolkit/guest_access.h"
#include "toolkit/thread_slot.h"

namespace qz7 {

// Registration of a hook in this binary's function table, made by QZ7_HOOK.
struct HookRegistration {
  HookRegistration(GuestAddress address, GuestFunction hook) { rex::translated::ReplaceFunction(address, hook); }
};

// Logging: the "core" logger, or null while the runtime's logging is not set up.
spdlog::logger* CoreLogger();
void LogHookException(const char* hook, const char* what);

// The function name a log line carries: a line logged directly in the lambda of
// GuardHookWork carries the name of the hook it guards (kept per thread in a TLS slot,
// which costs far less than a thread_local here). A word at namespace scope, not a
// function-local static: the hooks test no guard and make no call for it.
inline const ThreadWord guarded_hook_word;
inline const ThreadWord& GuardedHook() { return guarded_hook_word; }
inline const char* LogFunctionName(const char* function) {
  const auto* hook = static_cast<const char*>(GuardedHook().Get());
  return hook != nullptr && std::strcmp(function, "operator()") == 0 ? hook : function;
}

// Runs a hook's own work; an exception is logged (a few lines per process) and ends only
// that work.
template <typename Work>
void GuardHookWork(const char* hook, Work&& work) noexcept {
  void** const place = GuardedHook().Place();
  void* const outer = place != nullptr ? *place : nullptr;
  if (place != nullptr) *place = const_cast<char*>(hook);
  try {
    work();
  } catch (const std::exception& error) {
    LogHookException(hook, error.what());
  } catch (...) {
    LogHookException(hook, "unknown exception");
  }
  if (place != nullptr) *place = outer;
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

// Platform seam (toolkit/hook_platform.cpp; fakes in tests).
uint64_t TickCount();             // GetTickCount64
void SleepMilliseconds(uint32_t milliseconds);  // Sleep, for the module's own threads
// Starts a detached thread of the module running `body` (guarded like a hook's work).
// A thread that cannot be created is logged as "<name> thread not started: <reason>" and
// false is returned; the caller goes on without it.
bool StartModuleThread(const char* name, std::function<void()> body);
bool IsKeyDown(int virtual_key);  // high bit of GetAsyncKeyState
bool IsOwnProcessInFront();       // the foreground window belongs to this process
void PlayBeep(uint32_t frequency_hz, uint32_t duration_ms);  // Beep; blocks for its duration
uint64_t PerformanceCounter();    // QueryPerformanceCounter
uint64_t PerformanceFrequency();  // QueryPerformanceFrequency, ticks per second
// WaitForSingleObject on an event: true when it is set within `milliseconds`.
bool AwaitEvent(HANDLE event, uint32_t milliseconds);
// The abort-stack log's symbol handler for this process, with its modules' symbols
// (undecorated names, loaded when first looked up); true when it is set up. Takes
// seconds under Wine.
bool SetUpSymbolHandler();
// WriteFile of all `length` bytes, and FlushFileBuffers (the abort report's lines); true
// when they succeed.
bool WriteToFile(HANDLE file, const void* bytes, uint32_t length);
bool FlushFile(HANDLE file);

// The log line of a module thread that could not be created (for the seam's versions).
void LogThreadNotStarted(const char* name, const char* reason);

// Load steps: what the module does when it loads besides building its static objects (the
// thread starts placed at load). A file adds a step during static initialisation; the
// module's DLL load runs every step once, in the order added, each guarded. A test
// program runs them only when it calls RunLoadSteps itself.
class LoadStep {
 public:
  LoadStep(const char* name, void (*step)());
};
// Runs the steps added so far; later calls do nothing.
void RunLoadSteps();

// The whole host range is committed and neither no-access nor guarded (it may span
// several regions).
bool IsRangeCommittedReadable(const void* host, size_t length);
// As IsRangeCommittedReadable, and every page is writable.
bool IsWritableRange(const void* host, size_t length);
// Stands in for ReadProcessMemory on the own process (which under Wine "succeeds" with
// zeros on unreadable pages): a copy that cannot fault; true when all `length` bytes were
// read, and `out` is left as it was otherwise. Guest memory goes through CopyGuestBytes instead, which maps each side of
// 0xE0000000 by itself.
bool ReadOwnMemory(const void* host, void* out, size_t length);

// Calls a game function on a copy of `ctx` with r1 lowered by `stack_bytes`, LR set to
// `return_address` and the argument registers set by `set_arguments`; returns the copy
// as the callee left it.
template <typename SetArguments>
PPCContext CallGuest(const PPCContext& ctx, uint8_t* base, GuestFunction function, uint32_t stack_bytes,
                     GuestAddress return_address, SetArguments&& set_arguments) {
  PPCContext call = ctx;
  call.r1.u64 = ctx.r1.u64 - stack_bytes;
  call.lr = return_address;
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
