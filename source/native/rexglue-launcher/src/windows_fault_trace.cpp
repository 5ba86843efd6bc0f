#include "windows_fault_trace.h"

#include <rex/cvar.h>
#include <rex/kernel.h>
#include <rex/logging.h>
#include <rex/memory.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "crt_abort_entry.h"
#include "shell/run_files.h"
#include "shell/settings_files.h"
#include "toolkit/abort_claim.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr uint32_t kWatchedGuestAddress = 0x82A01F04;
// Counted in faults: a fault logs its trace line and, on a guest thread, its register
// line, so each of the two lines is logged at most 64 times.
constexpr uint32_t kFaultBudget = 64;
constexpr size_t kReportLineBytes = 4096;
constexpr uint32_t kNodeWords = 16;
constexpr uint32_t kHighGuestAddress = 0xE0000000;
constexpr ULONG kReportFrames = 32;
// How long the watch waits for its cut line before it ends the process all the same: the
// line's lock waits (the second only behind a line that hangs) and its open and write,
// with room to spare on a loaded machine.
constexpr DWORD kCutLineWaitMilliseconds = 5000;

std::atomic<uintptr_t> watched_address{0};
// The report's full name, and the first aborter's handle of it.
std::wstring report_path;
HANDLE report_file = INVALID_HANDLE_VALUE;
// Held while a line is written, so that the lines of several threads never mix. One not
// had within the line's bound is held by a write that hangs: the lines go on under a new
// one. Never destroyed: a hung write still holds its lock at process exit.
std::atomic<std::timed_mutex*> report_lines{new std::timed_mutex};
// The thread whose lines the report takes: the first aborter, until a later one takes
// the report over (the first one hangs) or the watch cuts it short; 0 before any abort.
std::atomic<DWORD> report_writer{0};
// How the report ends: done by its writer (or left as it is by an aborting thread that
// ends the process), or cut short by the watch. One exchange from kOpen decides, so
// exactly one of them ends it.
enum class ReportEnd : uint32_t { kOpen, kDone, kCut };
std::atomic<ReportEnd> report_end{ReportEnd::kOpen};
// Set once a thread without guest registers has taken the report over: the registers of
// a guest thread that aborts later go into it too.
std::atomic<bool> taken_over_without_registers{false};
// Set while the thread is inside WriteAbortReport.
const qz7::ThreadWord inside_report;

using DumpJobHistory = void (*)(uint32_t node, uint32_t lr);
using AbortHandler = void (*)(int);

bool IsHandlerFunction(AbortHandler handler) { return handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR; }

bool WritesReport() { return report_writer.load() == GetCurrentThreadId(); }

// The line lock, taken within the line's bound; when it is not had by then, a new lock
// takes its place (put there by the first thread that finds so) and is taken within the
// bound. Not owned when neither comes.
std::unique_lock<std::timed_mutex> TakeLineLock() {
  constexpr std::chrono::milliseconds kBound(qz7::kAbortLineWaitMilliseconds);
  std::timed_mutex* lines = report_lines.load();
  std::unique_lock lock(*lines, kBound);
  if (lock.owns_lock()) return lock;
  auto* fresh = new std::timed_mutex;
  if (!report_lines.compare_exchange_strong(lines, fresh)) {
    delete fresh;
    fresh = lines;
  }
  return std::unique_lock(*fresh, kBound);
}

// Whose lines a pass through the report writes, and through which handle: the first
// aborter through the report's handle; every other thread through a handle of its own
// (the report opened again for appending), so that none of them waits on a handle that a
// first aborter hung inside a write or flush holds.
enum class LinesOf {
  kFirstAborter,  // only while it is the report's writer
  kTakingOver,    // only while it is the report's writer
  kAnyThread,     // a guest thread's registers, the watch's line
};

// One thread's lines in one pass; each written when it is 1 to 4095 characters long and
// the line lock comes within its bound.
class ReportLines {
 public:
  explicit ReportLines(LinesOf of) : of_(of) {}
  ~ReportLines() {
    if (own_ != INVALID_HANDLE_VALUE) CloseHandle(own_);
  }
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

  [[gnu::format(printf, 2, 3)]] void Write(const char* format, ...) {
    if (of_ != LinesOf::kAnyThread && !WritesReport()) return;
    char text[kReportLineBytes] = {};
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (length < 1 || length >= static_cast<int>(sizeof(text))) return;
    const std::unique_lock lock = TakeLineLock();
    if (lock.owns_lock()) qz7::WriteToFile(Handle(), text, static_cast<uint32_t>(length));
  }
  void Flush() { qz7::FlushFile(Handle()); }

 private:
  HANDLE Handle() {
    if (of_ == LinesOf::kFirstAborter) return report_file;
    if (own_ == INVALID_HANDLE_VALUE) own_ = AppendToRunFile(report_path);
    return own_;
  }

  LinesOf of_;
  HANDLE own_ = INVALID_HANDLE_VALUE;
};

HMODULE ModuleHolding(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(address), &module);
  return module;
}

void WriteRegisterBlock(ReportLines& lines, const rex::runtime::ThreadState& state) {
  const PPCContext& c = *state.context();
  lines.Write(
      "QZ7 abort: thread=%u lr=%llX ctr=%llX target=%08X base=%p\n"
      "r1=%llX r2=%llX r3=%llX r4=%llX r5=%llX r6=%llX\n"
      "r7=%llX r8=%llX r9=%llX r10=%llX r11=%llX r12=%llX\n"
      "r28=%llX r29=%llX r30=%llX r31=%llX\n",
      state.thread_id(), static_cast<unsigned long long>(c.lr), static_cast<unsigned long long>(c.ctr.u64),
      c.indirect_target, static_cast<void*>(state.membase()), static_cast<unsigned long long>(c.r1.u64),
      static_cast<unsigned long long>(c.r2.u64), static_cast<unsigned long long>(c.r3.u64),
      static_cast<unsigned long long>(c.r4.u64), static_cast<unsigned long long>(c.r5.u64),
      static_cast<unsigned long long>(c.r6.u64), static_cast<unsigned long long>(c.r7.u64),
      static_cast<unsigned long long>(c.r8.u64), static_cast<unsigned long long>(c.r9.u64),
      static_cast<unsigned long long>(c.r10.u64), static_cast<unsigned long long>(c.r11.u64),
      static_cast<unsigned long long>(c.r12.u64), static_cast<unsigned long long>(c.r28.u64),
      static_cast<unsigned long long>(c.r29.u64), static_cast<unsigned long long>(c.r30.u64),
      static_cast<unsigned long long>(c.r31.u64));
}

void AskForJobHistory(const PPCContext& c) {
  HMODULE module = GetModuleHandleW(L"qz7_main_native.dll");
  if (module == nullptr) return;
  // Through void(*)(): a named cast between function pointer types.
  const auto dump = reinterpret_cast<DumpJobHistory>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "QZ7_DumpJobHistory")));
  if (dump != nullptr) dump(c.r31.u32, static_cast<uint32_t>(c.lr));
}

// The 16 words at r31 + offset, when all 64 bytes can be read.
void WriteNodeLine(ReportLines& lines, const rex::runtime::ThreadState& state, uint32_t offset) {
  const uint32_t guest = state.context()->r31.u32;
  const uint8_t* host = state.membase() + guest + offset;
  uint8_t bytes[kNodeWords * 4];
  if (!qz7::ReadOwnMemory(host, bytes, sizeof(bytes))) return;
  char words[kNodeWords * 9 + 1] = {};
  for (uint32_t i = 0; i < kNodeWords; ++i) {
    std::snprintf(words + 9 * i, sizeof(words) - 9 * i, " %08X", qz7::LoadBE32(bytes + 4 * i));
  }
  lines.Write("node host=%p guest=%08X offset=%X:%s\n", static_cast<const void*>(host), guest, offset, words);
}

void WriteFrameLines(ReportLines& lines) {
  void* frames[kReportFrames] = {};
  const USHORT count = RtlCaptureStackBackTrace(0, kReportFrames, frames, nullptr);
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {
    const HMODULE module = ModuleHolding(frames[i]);
    wchar_t path[1024] = {};
    if (module != nullptr) GetModuleFileNameW(module, path, 1024);
    const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
    const uintptr_t rva = address - reinterpret_cast<uintptr_t>(module);
    lines.Write("frame %u module=%ls rva=%llX\n", static_cast<unsigned>(i), path,
                static_cast<unsigned long long>(rva));
  }
}

// Makes the calling thread the report's writer: the first aborter when no thread writes
// it yet, a thread that took the report over in any case.
bool TakeReport(qz7::AbortTurn turn) {
  const DWORD self = GetCurrentThreadId();
  if (turn == qz7::AbortTurn::kTakenOver) {
    report_writer.store(self);
    if (rex::runtime::ThreadState::Get() == nullptr) taken_over_without_registers.store(true);
    return true;
  }
  DWORD none = 0;
  return report_writer.compare_exchange_strong(none, self);
}

// A guest thread aborting after a thread without guest registers took the report over
// puts its registers into that report, as the aborting threads before it did.
void AddRegistersToTakenOverReport() {
  const rex::runtime::ThreadState* state = rex::runtime::ThreadState::Get();
  if (state == nullptr || !taken_over_without_registers.load() || WritesReport() || inside_report.Get() != nullptr) {
    return;
  }
  ReportLines lines(LinesOf::kAnyThread);
  WriteRegisterBlock(lines, *state);
}

// The process's abort handler, read by putting this one in its place for a moment (a
// thread aborting meanwhile comes to the report at once) and then putting it back; the
// default action while the C run-time's raise has reset it for another thread.
AbortHandler SwapInAbortHandler() {
  const AbortHandler installed = std::signal(SIGABRT, WriteAbortReport);
  if (IsHandlerFunction(installed) && installed != WriteAbortReport) std::signal(SIGABRT, installed);
  return installed;
}

// The watch has cut the report short: it ends the process, within its bound.
[[noreturn]] void AwaitTheCutsEnd() {
  for (;;) Sleep(INFINITE);
}

// An aborting thread about to end the process: with the report as it is, unless the
// watch has cut it short first (one exchange decides); then the watch ends it.
void EndWithTheReport() {
  ReportEnd open = ReportEnd::kOpen;
  if (report_end.compare_exchange_strong(open, ReportEnd::kDone) || open != ReportEnd::kCut) return;
  AwaitTheCutsEnd();
}

// Where the C run-time's abort enters: the process's handler runs, or the report's in
// place of the default action (which a raise on another thread has put there for a
// moment), and the process ends as the run-time's abort ends it, as the report allows.
[[noreturn]] void EnterAbort() {
  AddRegistersToTakenOverReport();
  const AbortHandler installed = SwapInAbortHandler();
  if (installed != SIG_IGN) (IsHandlerFunction(installed) ? installed : WriteAbortReport)(SIGABRT);
  EndWithTheReport();
  _exit(qz7::kAbortExitCode);
}

// The writer's end of its report: marked done, and the threads waiting for it go on.
// Otherwise the report is cut short by the watch, or taken over by a thread that still
// writes it: this thread returns once that report has come, or waits while the watch
// ends the process.
void MarkReportDone() {
  ReportEnd open = ReportEnd::kOpen;
  if (WritesReport() && report_end.compare_exchange_strong(open, ReportEnd::kDone)) {
    qz7::MarkAbortReported();
    return;
  }
  if (report_end.load() == ReportEnd::kCut) AwaitTheCutsEnd();
  qz7::AwaitTheWatchedReport();
}

// The watch's cut line, written by a thread of its own, which the watch starts as it
// begins (no thread start waits at the cut, when a hung aborter may hold the loader):
// the watch waits for the line within kCutLineWaitMilliseconds and then ends the process
// whatever the line's open or write does (on a stalled file system both hang).
class CutLine {
 public:
  void StartWriter() { started_ = qz7::StartModuleThread("QZ7_ABORT_CUT", [this] { WriteWhenAsked(); }); }
  // Asks for the line and waits for it, at most kCutLineWaitMilliseconds.
  void WriteWithinTheBound(uint32_t ran_out) {
    if (!started_) return;
    ran_out_.store(ran_out);
    SetEvent(asked_);
    WaitForSingleObject(written_, kCutLineWaitMilliseconds);
  }
  // No cut: the writer ends.
  void Dismiss() { SetEvent(asked_); }

 private:
  void WriteWhenAsked() {
    WaitForSingleObject(asked_, INFINITE);
    const uint32_t ran_out = ran_out_.load();
    if (ran_out == 0) return;
    ReportLines(LinesOf::kAnyThread)
        .Write("QZ7 abort: the report was not finished within %u ms; it is cut short here and the process ends\n",
               ran_out);
    SetEvent(written_);
  }

  HANDLE asked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE written_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool started_ = false;  // only touched by the watch
  std::atomic<uint32_t> ran_out_{0};  // 0 until the watch asks for the line
};

CutLine cut_line;

// The watch's end of a report that did not come within the bound, unless its writer
// marked it done meanwhile: what was written stays, a line through a handle of the cut
// line's own says it was cut short, and the process ends as the abort would have.
// Nothing is flushed: what is written is the system's.
void CutReportShort(uint32_t ran_out) {
  ReportEnd open = ReportEnd::kOpen;
  if (!report_end.compare_exchange_strong(open, ReportEnd::kCut)) return;
  report_writer.store(GetCurrentThreadId());
  cut_line.WriteWithinTheBound(ran_out);
  TerminateProcess(GetCurrentProcess(), qz7::kAbortExitCode);
}

void WatchAbortReport() {
  cut_line.StartWriter();
  const uint32_t ran_out = qz7::AwaitReportWithinTheBound();
  if (ran_out != 0) CutReportShort(ran_out);
  cut_line.Dismiss();
}

// QZ7_ABORT_TRACE named after the run's log (--log_file with a suffix, as the launcher
// names them) follows the name the log took, numbered when another program held it:
// log and report keep one stem. Any other name stays as it is.
std::wstring ReportNameOfTheLog(const std::wstring& requested) {
  const std::wstring log = Utf8ToWide(rex::cvar::GetFlagByName("log_file"));
  const std::wstring taken = rex::LogFilePath().wstring();
  if (log.empty() || taken.empty() || requested.size() <= log.size() || !requested.starts_with(log) ||
      requested[log.size()] != L'.') {
    return requested;
  }
  return taken + requested.substr(log.size());
}

// Creates the report file (a numbered name while another program holds it); false when
// it cannot be created.
bool CreateReportFile(const std::wstring& requested) {
  const std::wstring of_the_log = ReportNameOfTheLog(requested);
  std::wstring path = of_the_log;
  report_file = CreateRunFile(path);
  if (report_file == INVALID_HANDLE_VALUE) return false;
  std::error_code unresolved;
  const std::filesystem::path full = std::filesystem::absolute(path, unresolved);
  report_path = unresolved ? path : full.wstring();
  if (of_the_log != requested) {
    QZ7_LOG_WARN("QZ7 abort report {} follows the log's name: this run reports to {}", WideToUtf8(requested),
                 WideToUtf8(of_the_log));
  }
  if (path != of_the_log) {
    QZ7_LOG_WARN("QZ7 abort report {} is held by another program; this run reports to {}", WideToUtf8(of_the_log),
                 WideToUtf8(path));
  }
  return true;
}

void InstallAbortReport(const std::wstring& requested) {
  const bool claim_opened = qz7::OpenAbortClaim();
  if (!CreateReportFile(requested)) return;
  std::signal(SIGABRT, WriteAbortReport);
  if (!RedirectRunTimeAbort(EnterAbort)) {
    QZ7_LOG_WARN("QZ7 abort: the C run-time's abort cannot be entered at the report; an abort while the run-time "
                 "resets its handler goes unreported");
  }
  if (claim_opened && qz7::StartModuleThread("QZ7_ABORT_WATCH", WatchAbortReport)) qz7::MarkAbortWatched();
}

}  // namespace

uintptr_t WatchedFaultAddress() { return watched_address.load(); }

void InstallFaultTrace() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (rex::system::KernelState* kernel = rex::system::kernel_state()) {
      watched_address.store(reinterpret_cast<uintptr_t>(kernel->memory()->TranslateVirtual(kWatchedGuestAddress)));
    }
    AddVectoredExceptionHandler(1, TraceQz7Fault);
    const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_ABORT_TRACE", 1024);
    if (path && !path->empty()) InstallAbortReport(*path);
  });
}

LONG CALLBACK TraceQz7Fault(EXCEPTION_POINTERS* pointers) {
  static qz7::LogBudget faults(kFaultBudget);
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  const uintptr_t watched = watched_address.load();
  if (record.ExceptionCode != STATUS_ACCESS_VIOLATION || record.NumberParameters < 2 || watched == 0 ||
      record.ExceptionInformation[1] != watched || !faults.Take()) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCSTR>(record.ExceptionAddress), &module);
  char name[260] = {};
  if (module != nullptr) GetModuleFileNameA(module, name, sizeof(name));
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(reinterpret_cast<const void*>(watched), &region, sizeof(region));
  const uintptr_t rva = reinterpret_cast<uintptr_t>(record.ExceptionAddress) - reinterpret_cast<uintptr_t>(module);
  QZ7_LOG_ERROR("QZ7 fault trace: module={} host_rva={:X} operation={} protection={:X} state={:X}", name, rva,
                record.ExceptionInformation[0], region.Protect, region.State);
  if (const rex::runtime::ThreadState* state = rex::runtime::ThreadState::Get()) {
    const PPCContext& c = *state->context();
    QZ7_LOG_ERROR("QZ7 PPC fault: lr={:X} r1={:X} r11={:X} r29={:X} r28={:X} r30={:X}", c.lr, c.r1.u32, c.r11.u32,
                  c.r29.u32, c.r28.u32, c.r30.u32);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void WriteAbortReport(int) {
  // The C run-time's raise resets the handler before it calls it: a second thread raising
  // the signal now must reach a handler and wait, not end the process under the first
  // one, so this one is put back before anything else. Once the main module has loaded,
  // its handler holds the run-time's place, puts itself back and calls this one: it gets
  // its place back.
  SwapInAbortHandler();
  if (report_file == INVALID_HANDLE_VALUE) return;
  // Only the first abort writes, or the one that took the report over; one raised while
  // this handler writes (on the same thread) ends the process with what was written.
  const qz7::AbortPass pass(inside_report);
  if (!qz7::ReportsItsAbort(pass.turn())) return;
  if (!TakeReport(pass.turn())) {
    // Taken over while this first aborter was on its way here: that report ends the process.
    qz7::AwaitTheWatchedReport();
    return;
  }
  // Without the module no stack log came first: the threads waiting now give the report
  // its 5 s.
  qz7::MarkAbortStackLogged();
  const bool taken_over = pass.turn() == qz7::AbortTurn::kTakenOver;
  ReportLines lines(taken_over ? LinesOf::kTakingOver : LinesOf::kFirstAborter);
  if (taken_over) {
    lines.Write("QZ7 abort: an earlier abort did not finish its report; host thread %lu reports its own abort\n",
                GetCurrentThreadId());
  }
  if (const rex::runtime::ThreadState* state = rex::runtime::ThreadState::Get()) {
    WriteRegisterBlock(lines, *state);
    AskForJobHistory(*state->context());
    WriteNodeLine(lines, *state, 0);
    WriteNodeLine(lines, *state, state->context()->r31.u32 >= kHighGuestAddress ? 0x1000 : 0);
  }
  WriteFrameLines(lines);
  lines.Flush();
  MarkReportDone();
}
