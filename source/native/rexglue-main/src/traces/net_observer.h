#pragma once

#include <rex/ppc_context.h>

// Online gate traces (QZ7_NET_TRACE): how the game decides whether online features are
// available. Both hooks only read guest memory and call the game's function once.

// The game's online check for a user: each distinct caller and answer is logged once.
void sub_832279A0(PPCContext& ctx, uint8_t* base);
// The game's check that guards an online menu: logged before each call (bounded).
void sub_83396DF0(PPCContext& ctx, uint8_t* base);
