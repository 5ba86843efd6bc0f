#include "toolkit/abort_claim.h"

#include <windows.h>

#include <string>

#include "toolkit/hook_toolkit.h"

namespace qz7 {
namespace {

// This binary's handles of the process's objects; opened once, before its abort
// handler is installed, and kept for the life of the process.
HANDLE claim = nullptr;
HANDLE stack_logged = nullptr;
HANDLE report_done = nullptr;

std::wstring ObjectName(const wchar_t* kind) {
  return L"Local\\qz7-abort-" + std::wstring(kind) + L"-" + std::to_wstring(GetCurrentProcessId());
}

bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Set while the thread is inside this binary's abort handler.
ThreadWord& InsideAbort() {
  static ThreadWord word;
  return word;
}

AbortTurn TakeAbortTurn() {
  if (claim == nullptr) return AbortTurn::kFirst;
  if (IsSet(report_done)) return AbortTurn::kReported;
  // The owner takes it again (a mutex counts its owner's waits); an abandoned claim
  // belonged to a thread that ended inside its abort, so this one takes it over.
  const DWORD taken = WaitForSingleObject(claim, 0);
  if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) return AbortTurn::kFirst;
  QZ7_LOG_WARN("QZ7 abort: thread {} aborts while another abort is reported; it waits for that report",
               GetCurrentThreadId());
  AwaitEvent(stack_logged, kAbortStackLogWaitMilliseconds);
  AwaitEvent(report_done, kAbortReportWaitMilliseconds);
  return AbortTurn::kWaited;
}

}  // namespace

bool OpenAbortClaim() {
  if (claim != nullptr) return true;
  InsideAbort();  // its slot is taken now, before a handler needs it
  HANDLE mutex = CreateMutexW(nullptr, FALSE, ObjectName(L"claim").c_str());
  HANDLE logged = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"stack-logged").c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"report-done").c_str());
  if (mutex == nullptr || logged == nullptr || done == nullptr) {
    for (HANDLE handle : {mutex, logged, done}) {
      if (handle != nullptr) CloseHandle(handle);
    }
    return false;
  }
  stack_logged = logged;
  report_done = done;
  claim = mutex;
  return true;
}

AbortPass::AbortPass() {
  ThreadWord& inside = InsideAbort();
  if (inside.Get() != nullptr) {
    turn_ = AbortTurn::kNested;
    return;
  }
  inside.Set(&inside);
  turn_ = TakeAbortTurn();
}

AbortPass::~AbortPass() {
  if (turn_ != AbortTurn::kNested) InsideAbort().Set(nullptr);
}

void MarkAbortStackLogged() {
  if (stack_logged != nullptr) SetEvent(stack_logged);
}

void MarkAbortReported() {
  if (report_done != nullptr) SetEvent(report_done);
}

}  // namespace qz7
