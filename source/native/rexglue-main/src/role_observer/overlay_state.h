#pragma once

#include <cstddef>
#include <cstdint>

// The record QZ7_GetOverlayState fills for the game host: 60 bytes, little-endian.
struct OverlayState {
  uint32_t visible;       // 1: the host shows its status overlay
  uint32_t bravo;         // the saved Bravo-mode switch
  uint32_t partner_gear;  // custom partner gear on
  char bravo_key[24];     // NUL-terminated hotkey names
  char gear_key[24];
};
static_assert(sizeof(OverlayState) == 60);
static_assert(offsetof(OverlayState, bravo) == 4);
static_assert(offsetof(OverlayState, partner_gear) == 8);
static_assert(offsetof(OverlayState, bravo_key) == 12);
static_assert(offsetof(OverlayState, gear_key) == 36);

// Switches the host flips with QZ7_ToggleFeature.
enum FeatureKind : int32_t { kFeatureBravoMode = 1, kFeaturePartnerGear = 2 };

extern "C" {
// Fills the record; a null pointer does nothing. Name bytes behind the NUL are left.
__declspec(dllexport) void QZ7_GetOverlayState(OverlayState* state);
// Flips a switch and saves it: the new state, or 0xFFFFFFFF when refused (co-op, two
// human players seen, or another kind).
__declspec(dllexport) uint32_t QZ7_ToggleFeature(int32_t kind);
}
