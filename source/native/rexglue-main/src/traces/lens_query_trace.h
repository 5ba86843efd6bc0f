#pragma once

#include <rex/ppc_context.h>

#include <cstdint>

// Lens query read trace (QZ7_QUERY_TRACE_CONTROL names a control file): for 30 seconds
// after the file was last written, each guest thread logs its calls of the game's read
// of a GPU sample-count query, at most 100,000 per write of the file.

// Whether this call is to be traced; writes the thread's window stamp (the control
// file's last-write time) whenever the control path is set.
bool QueryTraceArmed(uint64_t& window_stamp);

// The game's query read (r3 the query object, r4 the output, r5 its size): logs the
// query's state, its result block and fence and the value written, around one call of
// the game's function.
void sub_82CBC970(PPCContext& ctx, uint8_t* base);
