#include "role_observer/abort.h"

#include <windows.h>
// After windows.h.
#include <dbghelp.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include "toolkit/abort_claim.h"
#include "toolkit/abort_log.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr ULONG kStackFrames = 64;
constexpr ULONG kSymbolNameCharacters = 255;

std::atomic<bool> symbol_handler_busy{false};
bool symbol_handler_ready = false;  // only touched by the thread holding it busy

using AbortHandler = void (*)(int);
AbortHandler previous_abort_handler = SIG_DFL;
// Set while the thread is inside LogAbortStack.
const qz7::ThreadWord inside_stack_log;

// The file name part of the module holding `address`; "?" when none does.
void ModuleName(const void* address, char (&name)[MAX_PATH]) {
  HMODULE module = nullptr;
  std::strcpy(name, "?");
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module)) {
    return;
  }
  char path[MAX_PATH] = {};
  if (GetModuleFileNameA(module, path, MAX_PATH) == 0) return;
  const char* slash = std::strrchr(path, '\\');
  std::strcpy(name, slash != nullptr ? slash + 1 : path);
}

// A frame's line: its module and symbol, or its module and address.
std::string FrameText(ULONG index, void* frame, bool with_symbols) {
  char module[MAX_PATH];
  ModuleName(frame, module);
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + kSymbolNameCharacters] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = kSymbolNameCharacters + 1;  // Name[1] and the characters past the struct
  DWORD64 displacement = 0;
  const DWORD64 address = reinterpret_cast<uintptr_t>(frame);
  if (with_symbols && SymFromAddr(GetCurrentProcess(), address, &displacement, symbol)) {
    return fmt::format("QZ7_ABORT_STACK #{} {}!{}+0x{:X}", index, module, symbol->Name, displacement);
  }
  return fmt::format("QZ7_ABORT_STACK #{} {}!0x{:X}", index, module, address);
}

void LogFrame(ULONG index, void* frame, bool with_symbols) {
  QZ7_LOG(spdlog::level::critical, "{}", FrameText(index, frame, with_symbols));
}

// The address form of the frames, kept to the bound of an aborting thread's log lines
// (the first abort may hang inside the log), and the logs flushed.
void LogFramesWithinTheBound(void* const* frames, USHORT count) {
  qz7::AbortLogLines lines;
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {
    QZ7_ADD_ABORT_LOG_LINE(lines, spdlog::level::critical, "{}", FrameText(i, frames[i], false));
  }
  lines.Log();
}

}  // namespace

[[gnu::noinline]] void LogNativeStack(StackSymbols symbols) {
  void* frames[kStackFrames] = {};
  // From the caller (the abort handler) on: this function is no frame of the abort.
  const USHORT count = RtlCaptureStackBackTrace(1, kStackFrames, frames, nullptr);
  if (symbols == StackSymbols::kLeftOut) {
    LogFramesWithinTheBound(frames, count);
    return;
  }
  const bool with_symbols = !symbol_handler_busy.exchange(true, std::memory_order_acquire);
  if (with_symbols && !symbol_handler_ready) symbol_handler_ready = qz7::SetUpSymbolHandler();
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {
    LogFrame(i, frames[i], with_symbols && symbol_handler_ready);
  }
  if (with_symbols) symbol_handler_busy.store(false, std::memory_order_release);
  if (spdlog::logger* logger = rex::GetLogger()) logger->flush();
  if (spdlog::logger* logger = qz7::CoreLogger()) logger->flush();
}

void LogAbortStack(int signal) {
  // The C run-time resets the handler before it calls it: a thread aborting meanwhile
  // must come here too (and wait for the first abort's report), not end the process at once.
  std::signal(SIGABRT, LogAbortStack);
  const qz7::AbortPass pass(inside_stack_log);
  const qz7::AbortTurn turn = pass.turn();
  if (turn == qz7::AbortTurn::kWaited) return;
  // An abort inside this handler (in the stack log, or in the report it hands on to)
  // logs nothing more: the report, whose handler tells its own nesting apart, comes once.
  // A thread that took the report over logs its stack without symbols: their set-up and
  // look-ups take seconds, and may be what holds the first abort; so may the log, and its
  // lines are kept to a bound.
  if (turn != qz7::AbortTurn::kNested) {
    LogNativeStack(turn == qz7::AbortTurn::kTakenOver ? StackSymbols::kLeftOut : StackSymbols::kLookedUp);
  }
  const bool reports = qz7::ReportsItsAbort(turn);
  if (reports) qz7::MarkAbortStackLogged();
  const AbortHandler previous = previous_abort_handler;
  if (previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR) previous(signal);
  if (reports) qz7::MarkAbortReported();
}

void InstallAbortStackLog() {
  qz7::OpenAbortClaim();
  previous_abort_handler = std::signal(SIGABRT, LogAbortStack);
}
