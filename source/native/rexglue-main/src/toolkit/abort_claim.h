#pragma once

#include <cstdint>

#include "toolkit/thread_slot.h"

// The claim on the process's abort that its two abort handlers share: the main module's
// stack log, which the C run-time calls and which hands on, and the host's report. So
// that one report is written, of the first abort, with its stack log before it, the first
// aborting thread claims the abort before any slow work (the stack log's symbol set-up
// takes seconds under Wine), and every other aborting thread waits for that report. When
// the report does not come within the waits (the first aborter hangs), the first thread
// whose waits ran out takes the report over and reports its own abort. The log lines of
// these threads are kept to a bound (toolkit/abort_log.h): the first aborter may hang
// inside a log line.
//
// The handlers live in two binaries; the claim is made of named kernel objects of this
// process ("qz7-abort-claim-<process id>" and so on), which each binary opens when it
// installs its handler, so no export is needed:
// - a mutex, taken by the first aborting thread and never given back: a handler that
//   thread runs next (the report the stack log hands on to) finds the claim its own;
// - a manual-reset event, set when the first abort's stack log is over (at once when
//   there is none);
// - the report-done event, manual-reset, set when the first abort's report is flushed
//   (or its stack log is over, without a report);
// - the take-over mutex, taken by the thread that takes the report over and never given
//   back, and a manual-reset event set once it is taken, so that thread's next handler
//   finds the report its own;
// - three manual-reset events for a watch beside the aborting threads: one set once the
//   watch has been started, one set when the first aborting thread claims the abort, one
//   set when a thread begins to wait for another one's report.
// Once the abort is claimed, the process ends as that abort ends: with its report, or,
// where a watch was started, by the watch when the report does not come (a thread
// whose waits ran out, and a quit of the host, leave the end to it).
// The mutexes let their owner take them again; an abort raised inside a handler of the
// same thread is told apart by a word of the thread that each handler keeps (set while
// the thread is inside that handler).
namespace qz7 {

enum class AbortTurn {
  kFirst,      // this thread's abort is reported, in each of its handlers
  kTakenOver,  // the first abort's report did not come within the waits: this thread's
               // abort is reported instead, in each of its handlers, saying so
  kWaited,     // another thread's abort was being reported; this one waited for it
  kReported,   // the first abort has been reported; nothing more is
  kNested,     // raised inside this handler on the same thread: it waits for nothing and
               // adds nothing; the process ends once the abort under way has been handled
};

// The turns whose handlers log and write the thread's own abort.
inline bool ReportsItsAbort(AbortTurn turn) { return turn == AbortTurn::kFirst || turn == AbortTurn::kTakenOver; }

// How long a later aborting thread waits for the first one's stack log, and then for
// its report, before it takes the report over; the process ends within their sum and
// that thread's own report. The stack log's symbol set-up and its look-ups in every
// module of the running host took 6 to 8 s under Wine (bench/abort_symbols_bench), an
// abort stack's modules alone 2.4 to 3.5 s.
inline constexpr uint32_t kAbortStackLogWaitMilliseconds = 15000;
inline constexpr uint32_t kAbortReportWaitMilliseconds = 5000;
// How long an aborting thread waits for a lock of one line of the report, or of a few
// lines of the log, before it takes the lock for held by an aborter that hangs inside
// such a line: a line takes microseconds, a thread start under Wine milliseconds. Well
// below the report's wait, so that a thread taking the report over from a first aborter
// hung inside a line still writes its report within it.
inline constexpr uint32_t kAbortLineWaitMilliseconds = 1000;
// What the C run-time's abort ends the process with.
inline constexpr unsigned kAbortExitCode = 3;

// Opens the claim's objects, creating those that do not exist yet; false when the
// system gives none (every abort then reports as the first).
bool OpenAbortClaim();

// For a watch on its own thread, which holds the first aborting thread to the bound the
// later ones keep: waits for the first claim (for good), then as a later aborting thread
// waits for that abort's stack log and report; when they do not come and a later thread
// waits to take the report over, for that thread's take-over and then its report. 0 when
// the report came (or there is no claim); else the length of the last waits that ran out.
uint32_t AwaitReportWithinTheBound();
// The watch's thread has been started: from now on a thread that would end the process
// before the first abort's report came leaves the end to the watch.
void MarkAbortWatched();

// For a thread that would end the process: when an abort has been claimed and a watch
// was started, waits until that abort's report has come, for good (the watch ends the
// process when it does not come). At once without a claimed abort or a watch.
void AwaitTheWatchedReport();
// For a quit that would end the process: false at once when no abort was claimed; else
// waits for that abort's report (for good while watched, as AwaitTheWatchedReport; else
// within the bound a watch keeps) and returns true: the process then ends with
// kAbortExitCode.
bool AwaitAClaimedAbort();

// The calling thread's pass through one abort handler, from the handler's start to its
// return (a raised signal returns and the thread goes on); `inside` is that handler's
// word. Its turn is taken as it starts: a thread that finds the claim taken by another
// one logs that it waits and waits for that abort's stack log and then for its report.
class AbortPass {
 public:
  explicit AbortPass(const ThreadWord& inside);
  ~AbortPass();
  AbortPass(const AbortPass&) = delete;
  AbortPass& operator=(const AbortPass&) = delete;

  AbortTurn turn() const { return turn_; }

 private:
  const ThreadWord& inside_;
  AbortTurn turn_;
};

void MarkAbortStackLogged();
void MarkAbortReported();

}  // namespace qz7
