#pragma once

// The native call stack of an aborting thread in the runtime's log, from the caller (the
// abort handler) on: one critical line per frame ("QZ7_ABORT_STACK #i module!symbol+0xD",
// or module!0xADDRESS without a symbol), up to the thread's start or 64 frames, then the
// logs are flushed. The symbol handler is single-threaded: a thread takes it for its
// lines (initialising it the first time); a thread aborting meanwhile logs the address
// form.
void LogNativeStack();
