#pragma once

#include <rex/ppc_context.h>

// The job pool's push (r3 the queue, r4 the node, r5 a kind): with QZ7_JOB_TRACE, its
// nodes of the watched window go into the job node history, and the first push of kind 4
// whose node already is its queue's head logs the host stack once.
void sub_8323EAA0(PPCContext& ctx, uint8_t* base);
