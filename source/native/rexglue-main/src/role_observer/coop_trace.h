#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <string>

// Co-op lifecycle traces (QZ7_COOP_LIFECYCLE_TRACE) and the voice-over enqueue trace
// (QZ7_VO_IDENTITY_TRACE).

// The name of a co-op lifecycle event asset (one of 21 exact names), else empty.
std::string CoopLifecycleTarget(uint8_t* base, uint32_t asset);

void sub_82E61968(PPCContext& ctx, uint8_t* base);  // voice-over enqueue
void sub_82F70C00(PPCContext& ctx, uint8_t* base);  // co-op event input
void sub_82E55158(PPCContext& ctx, uint8_t* base);  // co-op event message
