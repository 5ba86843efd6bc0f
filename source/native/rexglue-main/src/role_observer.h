#pragma once

#include <rex/ppc_context.h>

#include <cstdint>

// Who plays what: the human player and the AI partner in the game's player lists, read
// from guest memory only (no game code runs), for the role swap and the voice-over.

// The soldiers of the first human and the first AI partner among the first 16 entries
// of the soldier list (0 when not found); true when both were found.
bool FindHumanAndPartnerSoldiers(uint8_t* base, uint32_t& human, uint32_t& partner);
// The same over the player list, giving the player objects themselves.
bool FindHumanAndPartnerPlayers(uint8_t* base, uint32_t& human, uint32_t& partner);
// The voice object the voice-over code knows the soldier by; 0 when a link is missing.
uint32_t SoldierVoiceObject(uint8_t* base, uint32_t soldier);
// QZ7_CONTROL_SWAP_AUTO as a decimal number of seconds; -1 without the variable.
int ReadControlSwapAutoDelay();
