#pragma once

// The module's abort handler and the native call stack it logs.

// How the stack's frames are named: by their symbols, or only by module and address (no
// symbol handler is set up or asked, which takes seconds under Wine; the form of a thread
// that took the report over, whose lines are kept to the bound of toolkit/abort_log.h).
enum class StackSymbols { kLookedUp, kLeftOut };

// The native call stack of an aborting thread in the runtime's log, from the caller (the
// abort handler) on: one critical line per frame ("QZ7_ABORT_STACK #i module!symbol+0xD",
// or module!0xADDRESS without a symbol), up to the thread's start or 64 frames, then the
// logs are flushed. The symbol handler is single-threaded: a thread takes it for its
// lines (initialising it the first time); a thread aborting meanwhile logs the address
// form.
void LogNativeStack(StackSymbols symbols);

// SIGABRT handler of the module: the first abort's native stack goes to the log, which
// is flushed, and the abort is handed on to the handler installed before the module
// loaded (the host's report); a thread aborting meanwhile only waits for that report
// (toolkit/abort_claim.h), unless the report does not come: then it logs its own stack,
// without symbols, and hands on to have its own abort reported. Later aborts log their
// stack too. An abort raised inside the handler on its own thread only hands on.
void LogAbortStack(int signal);

// Installs LogAbortStack in the place of the process's abort handler, which it keeps to
// hand on to (the module does so as it loads).
void InstallAbortStackLog();
