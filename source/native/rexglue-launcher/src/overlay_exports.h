#pragma once

#include <cstdint>

// What the host asks the main module through its exports. The host never loads the
// module: the exports are found in it once the runtime has loaded it.

// Filled by QZ7_GetOverlayState.
struct OverlayState {
  uint32_t visible;       // 1 while the host should show its status overlay
  uint32_t bravo;         // the saved Bravo-mode switch
  uint32_t partner_gear;  // custom AI-partner gear
  char bravo_key[24];     // the switches' key names
  char gear_key[24];
};
static_assert(sizeof(OverlayState) == 60);

// FeatureKind of QZ7_ToggleFeature.
inline constexpr int32_t kFeatureBravoMode = 1;
inline constexpr int32_t kFeaturePartnerGear = 2;
inline constexpr uint32_t kToggleRefused = 0xFFFFFFFF;

using GetOverlayStateExport = void (*)(OverlayState* state);
using ToggleFeatureExport = uint32_t (*)(int32_t kind);

// QZ7_GetOverlayState of the loaded main module: looked up on each call until found,
// then kept. Shared by the overlay's poller thread and the UI thread.
GetOverlayStateExport FindGetOverlayState();
// The module's state in a zeroed record with both names terminated; false when the
// export cannot be found.
bool ReadOverlayState(OverlayState& state);
// QZ7_ToggleFeature, looked up once per process on the first call; null for the run
// when the module or the export is missing then.
ToggleFeatureExport FindToggleFeature();
