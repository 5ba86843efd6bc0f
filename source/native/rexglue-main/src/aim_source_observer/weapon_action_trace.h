#pragma once

#include <rex/ppc_context.h>

#include <cstdint>

// Weapon input trace (QZ7_WEAPON_ACTION_TRACE starting with "1"): reload and switch
// button events of the title input and the messages to the local human's weapons
// component that follow them.

// One poll of an input object, after the game's title input has run.
void ObserveInput(uint8_t* base, uint32_t input);

void sub_82F86A48(PPCContext& ctx, uint8_t* base);  // title input
void sub_82FFEE60(PPCContext& ctx, uint8_t* base);  // weapons component message
