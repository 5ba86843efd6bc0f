#pragma once

// What the look swap and the customize-data apply share: the variants and their template
// and customize-data names, the asset names both look for, and the per-variant slots with
// their lock.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "toolkit/guest_write_record.h"
#include "soldier_observer/hooks.h"

namespace look_swap {

enum LookVariant : uint32_t { kStandard = 0, kRR = 1, kRRChopper = 2, kTutorial = 3 };
enum LookSide : uint8_t { kPlayerSide = 0, kPartnerSide = 1 };

// Per variant: player template, partner template, player customize data, partner
// customize data.
inline constexpr std::string_view LookTemplateNames[4][4] = {
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner",
     "Gameplay/Spawners/KT2PlayerCustomizeData", "Gameplay/Spawners/PartnerCustomizeAIData"},
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate_RR", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RR",
     "QZ7TolvaMarch/Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RR", "Gameplay/Spawners/PartnerCustomizeAIData_RR"},
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate_RRChopper",
     "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RRChopper",
     "Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RRChopper", "Gameplay/Spawners/PartnerCustomizeAIData_RRChopper"},
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial",
     "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_Tutorial",
     "Gameplay/Spawners/KT2PlayerCustomizeData_Tutorial", "Gameplay/Spawners/PAI_CustomizeAIData_Tutorial"},
};

inline constexpr std::string_view kAlphaHead = "Gameplay/Spawners/AlphaHeadMeshUnlockAsset";
inline constexpr std::string_view kBravoHead = "Gameplay/Spawners/BravoHeadMeshUnlockAsset";
inline constexpr std::string_view kAlphaBody = "Gameplay/Spawners/AlphaMeshUnlockAsset";
inline constexpr std::string_view kBravoBody = "Gameplay/Spawners/BravoMeshUnlockAsset";
inline constexpr std::string_view kAlphaMask = "QZ7_Customization/Masks/AlphaMask";
inline constexpr std::string_view kBravoMask = "QZ7_Customization/Masks/BravoMask";
inline constexpr std::string_view kScavengeDataPrefix = "Gameplay/Spawners/KT2_Scavenge_";

// The templates and customize data of one variant (per side; 0 = not seen) and what was
// written into them.
struct LookSwapSlot {
  uint32_t data[2] = {0, 0};
  uint32_t templates[2] = {0, 0};
  int32_t applied_mode = -1;  // -1 nothing applied, 0 plain mode, 1 Bravo mode
  GuestWriteRecord writes;     // tagged by side
};

struct TemplateKind {
  LookVariant variant;
  LookSide side;
};

// Recursive: the customize-data hook holds it around its calls of MaybeSwapLook.
extern std::recursive_mutex LookSwapMutex;
extern LookSwapSlot LookSwapSlots[4];  // guarded by LookSwapMutex

// The template of that row and side, pointing at its own customize data.
bool TemplateMatches(uint8_t* base, uint32_t row, uint8_t side, GuestAddress spawn_template, GuestAddress data);

}  // namespace look_swap
