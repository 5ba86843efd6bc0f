#include "toolkit/abort_claim.h"

#include <windows.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "toolkit/abort_log.h"
#include "toolkit/hook_toolkit.h"

namespace qz7 {
namespace {

// This binary's handles of the process's objects; opened once, before its abort
// handler is installed, and kept for the life of the process.
HANDLE claim = nullptr;
HANDLE stack_logged = nullptr;
HANDLE report_done = nullptr;
HANDLE takeover = nullptr;
HANDLE taken_over = nullptr;
HANDLE watched = nullptr;
HANDLE claimed = nullptr;
HANDLE waiting = nullptr;

std::wstring ObjectName(const wchar_t* kind) {
  return L"Local\\qz7-abort-" + std::wstring(kind) + L"-" + std::to_wstring(GetCurrentProcessId());
}

bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Takes `mutex` now (again, when the thread owns it); an abandoned one belonged to a
// thread that ended inside its abort, so this one takes it over.
bool TakeNow(HANDLE mutex) {
  const DWORD taken = WaitForSingleObject(mutex, 0);
  return taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
}

// The waits of a thread behind the first abort: for its stack log, then for its report.
// 0 when the report came; else the length of the waits that ran out (the stack log's
// only when the stack log did not come).
uint32_t AwaitStackLogAndReport() {
  const bool logged = AwaitEvent(stack_logged, kAbortStackLogWaitMilliseconds);
  if (AwaitEvent(report_done, kAbortReportWaitMilliseconds)) return 0;
  return logged ? kAbortReportWaitMilliseconds : kAbortStackLogWaitMilliseconds + kAbortReportWaitMilliseconds;
}

// After waits for the first abort of `ran_out` ms ran out: the first thread here reports
// its own abort; any other waits for that report.
AbortTurn TakeOverReport(uint32_t ran_out) {
  if (!TakeNow(takeover)) {
    if (!AwaitEvent(report_done, kAbortReportWaitMilliseconds)) AwaitTheWatchedReport();
    return AbortTurn::kWaited;
  }
  SetEvent(taken_over);
  QZ7_LOG_ABORT_LINE(spdlog::level::warn,
                     "QZ7 abort: the earlier abort was not reported within {} ms; thread {} reports its own abort",
                     ran_out, GetCurrentThreadId());
  return AbortTurn::kTakenOver;
}

AbortTurn TakeAbortTurn() {
  if (claim == nullptr) return AbortTurn::kFirst;
  if (IsSet(report_done)) return AbortTurn::kReported;
  if (TakeNow(claim)) {
    SetEvent(claimed);
    return AbortTurn::kFirst;
  }
  // Its other handler has taken the report over already.
  if (IsSet(taken_over) && WaitForSingleObject(takeover, 0) == WAIT_OBJECT_0) return AbortTurn::kTakenOver;
  QZ7_LOG_ABORT_LINE(spdlog::level::warn,
                     "QZ7 abort: thread {} aborts while another abort is reported; it waits for that report",
                     GetCurrentThreadId());
  SetEvent(waiting);
  const uint32_t ran_out = AwaitStackLogAndReport();
  return ran_out == 0 ? AbortTurn::kWaited : TakeOverReport(ran_out);
}

// The watch's waits once the abort is claimed: 0 when the report came, else the length
// of the last waits that ran out.
uint32_t AwaitTheClaimedReport() {
  const uint32_t ran_out = AwaitStackLogAndReport();
  if (ran_out == 0 || !IsSet(waiting)) return ran_out;
  // The waiting thread takes the report over once its own waits, begun after the claim,
  // run out; a thread behind it would give its report the report's wait.
  if (!AwaitEvent(taken_over, kAbortStackLogWaitMilliseconds + kAbortReportWaitMilliseconds)) {
    return kAbortStackLogWaitMilliseconds + kAbortReportWaitMilliseconds;
  }
  return AwaitEvent(report_done, kAbortReportWaitMilliseconds) ? 0 : kAbortReportWaitMilliseconds;
}

}  // namespace

bool OpenAbortClaim() {
  if (claim != nullptr) return true;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, ObjectName(L"claim").c_str());
  HANDLE logged = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"stack-logged").c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"report-done").c_str());
  HANDLE taker = CreateMutexW(nullptr, FALSE, ObjectName(L"takeover").c_str());
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"taken-over").c_str());
  HANDLE watch = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"watched").c_str());
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"claimed").c_str());
  HANDLE behind = CreateEventW(nullptr, TRUE, FALSE, ObjectName(L"waiting").c_str());
  const std::initializer_list<HANDLE> handles = {mutex, logged, done, taker, taken, watch, first, behind};
  if (std::find(handles.begin(), handles.end(), nullptr) != handles.end()) {
    for (HANDLE handle : handles) {
      if (handle != nullptr) CloseHandle(handle);
    }
    return false;
  }
  stack_logged = logged;
  report_done = done;
  takeover = taker;
  taken_over = taken;
  watched = watch;
  claimed = first;
  waiting = behind;
  claim = mutex;
  return true;
}

uint32_t AwaitReportWithinTheBound() {
  if (claim == nullptr || !AwaitEvent(claimed, INFINITE)) return 0;
  return AwaitTheClaimedReport();
}

void MarkAbortWatched() {
  if (watched != nullptr) SetEvent(watched);
}

void AwaitTheWatchedReport() {
  if (claim != nullptr && IsSet(claimed) && IsSet(watched)) AwaitEvent(report_done, INFINITE);
}

bool AwaitAClaimedAbort() {
  if (!OpenAbortClaim() || !IsSet(claimed)) return false;
  if (IsSet(watched)) {
    AwaitTheWatchedReport();
  } else {
    AwaitTheClaimedReport();
  }
  return true;
}

AbortPass::AbortPass(const ThreadWord& inside) : inside_(inside) {
  if (inside_.Get() != nullptr) {
    turn_ = AbortTurn::kNested;
    return;
  }
  inside_.Set(this);
  turn_ = TakeAbortTurn();
}

AbortPass::~AbortPass() {
  if (turn_ != AbortTurn::kNested) inside_.Set(nullptr);
}

void MarkAbortStackLogged() {
  if (stack_logged != nullptr) SetEvent(stack_logged);
}

void MarkAbortReported() {
  if (report_done != nullptr) SetEvent(report_done);
}

}  // namespace qz7
