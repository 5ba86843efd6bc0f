#pragma once

// The C run-time's abort, taken over at its entry: msvcrt's raise sets the abort handler
// back to the default action just before it calls it, so a second thread aborting in that
// moment would end the process unreported. An abort that enters at `entry` instead is
// never met by that reset.

// Makes msvcrt.dll's abort jump to `entry` (which never returns), for every caller and
// every thread. False, with nothing changed, when the function cannot be found or is too
// short to hold the jump.
bool RedirectRunTimeAbort(void (*entry)());
