#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>
#include <string>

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

// Bravo mode in force: 1 while the human player plays the second character. Set when
// the module loads; the hooks read it with atomic loads.
extern std::atomic<uint8_t> BravoMode;
// partner-active.ini in the folder of the file QZ7_PARTNER_CONFIG names (the working
// folder when it names no folder); empty without the variable.
std::wstring PartnerActivePath();
// Bravo mode as the module starts: 0 in split-screen and network co-op, else the
// [state] bravo key of partner-active.ini, which defaults to whether QZ7_PLAYER1_PAI
// exists (as does a missing path).
uint8_t BravoModeAtLoad();
