#pragma once

#include <windows.h>

#include <cstdint>

// Crash diagnostics of the host, installed before any guest code runs: a trace of
// access faults at one watched guest address, and with QZ7_ABORT_TRACE the abort report
// (the aborting guest thread's registers, two dumps at r31, the host stack) while the
// main module writes its job history.

// The first vectored handler, the watched address (taken from the runtime's guest
// memory now) and, when QZ7_ABORT_TRACE names a file of 1 to 1023 characters, the
// report: its file (named after the log the run took when it is the log's report, a
// numbered name while another program holds that file), the abort handler, the C
// run-time's abort entered at the report (crt_abort_entry.h), and the watch that ends a
// first abort whose report does not come within the bound a later aborting thread
// keeps (toolkit/abort_claim.h), a module thread "QZ7_ABORT_WATCH". Once per process.
void InstallFaultTrace();
// Logs the first 64 watched access faults of the process (a trace line each, and a
// register line on a guest thread); always goes on searching.
LONG CALLBACK TraceQz7Fault(EXCEPTION_POINTERS* pointers);
// The abort handler: the first abort writes the report, after the main module's stack
// log when the module has loaded; any other waits for it (toolkit/abort_claim.h). When
// that report does not come within the waits, the thread that takes it over writes its
// own abort's report, first saying that an earlier abort did not finish; when that
// thread has no guest registers, each guest thread aborting after it adds its register
// block. With no thread to take it over, the watch cuts the report short with a line
// saying so and ends the process with the abort's exit code 3, unless the report's writer
// has marked it done first (one exchange decides); the line comes from a thread of its
// own, and the watch ends the process within a bound of its own whatever that write does.
// Once an abort is under way, an aborting thread ends the process only as its report
// ends: done, or cut short by the watch. Only the first aborter writes through the
// report's handle: the others, and the cut line, through handles of their own, and a
// line's lock not had within a second is taken for held by a line that hangs.
void WriteAbortReport(int signal_number);
// Host address of guest 0x82A01F04 in the runtime's guest memory; 0 before the install
// or without a runtime.
uintptr_t WatchedFaultAddress();
