#pragma once

#include <cstdint>

// The claim on the process's abort that its two abort handlers share: the main module's
// stack log, which the C run-time calls and which hands on, and the host's report. So
// that one report is written, of the first abort, with its stack log before it, the first
// aborting thread claims the abort before any slow work (the stack log's symbol set-up
// took 7 s under Wine), and every other aborting thread waits for that report.
//
// The handlers live in two binaries; the claim is made of named kernel objects of this
// process ("qz7-abort-claim-<process id>" and so on), which each binary opens when it
// installs its handler, so no export is needed:
// - a mutex, taken by the first aborting thread and never given back: a handler that
//   thread runs next (the report the stack log hands on to) finds the claim its own;
// - a manual-reset event, set when the first abort's stack log is over (at once when
//   there is none);
// - the report-done event, manual-reset, set when the first abort's report is flushed
//   (or its stack log is over, without a report).
namespace qz7 {

enum class AbortTurn {
  kFirst,     // this thread's abort is reported, in each of its handlers
  kWaited,    // another thread's abort was being reported; this one waited for it
  kReported,  // the first abort has been reported; nothing more is
};

// How long a later aborting thread waits for the first one's stack log, and then for
// its report, before it lets the process end anyway.
inline constexpr uint32_t kAbortStackLogWaitMilliseconds = 60000;
inline constexpr uint32_t kAbortReportWaitMilliseconds = 5000;

// Opens the claim's objects, creating those that do not exist yet; false when the
// system gives none (every abort then reports as the first).
bool OpenAbortClaim();
// The calling thread's turn. A thread that finds the claim taken by another one logs
// that it waits and waits for that abort's stack log and then for its report.
AbortTurn TakeAbortTurn();
void MarkAbortStackLogged();
void MarkAbortReported();

}  // namespace qz7
