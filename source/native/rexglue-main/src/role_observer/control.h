#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>

// Control swap: with QZ7_CONTROL_SWAP, F8 (or, with QZ7_CONTROL_SWAP_AUTO, once a given
// number of seconds after both soldiers are present) hands the human's soldier to the AI
// partner and the partner's to the human, on the game's control thread.

// The thread that last entered the game's enter-controllable function; 0 before.
extern std::atomic<uint32_t> ControlThreadId;
// Calls in progress of the game's enter-controllable function and of the swap's game
// calls; the swap waits while any runs. A count, so that calls on two threads that end
// in another order than they began leave it at 0.
extern std::atomic<uint32_t> ControlCallBusy;

// QZ7_CONTROL_SWAP, read once.
bool ControlSwapEnabled();
// F8 and the automatic swap, polled on the control thread by the index getter.
void PollSwapKeys(PPCContext& ctx, uint8_t* base);

// Enter controllable (r3 player, r4 the new controllable object or 0).
void sub_8313A170(PPCContext& ctx, uint8_t* base);
// Index getter, called many times per frame on the control thread.
void sub_830733E0(PPCContext& ctx, uint8_t* base);
