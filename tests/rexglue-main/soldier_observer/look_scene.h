/*
 * Sets up guest memory with the objects a look swap works on and gives tests the means to trigger
 * the swap and inspect the result. The constructor creates the shared assets, Pair builds data and
 * templates from them, and Spawn passes a template to MaybeSwapLook. Group, Snapshot and the log
 * helpers then read back what changed. BravoMode and the outfit variable belong to the whole
 * process, so the destructor resets them.
 */
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"
#include "soldier_observer/soldier_observer.h"

namespace look_scene {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;

// The values index kVariants, so both must keep the same order.
enum Variant { kStandard, kRR, kRRChopper, kTutorial };

struct VariantNames {
  const char* label;
  const char* player_template;
  const char* partner_template;
  const char* player_data;
  const char* partner_data;
};
// The names follow no single pattern, as the RR player data and the Tutorial partner data show, so
// each is written out in full.
inline constexpr VariantNames kVariants[] = {
    {"standard", "Gameplay/Spawners/KT2SoldierSpawnTemplate", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner",
     "Gameplay/Spawners/KT2PlayerCustomizeData", "Gameplay/Spawners/PartnerCustomizeAIData"},
    {"RR", "Gameplay/Spawners/KT2SoldierSpawnTemplate_RR", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RR",
     "QZ7TolvaMarch/Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RR", "Gameplay/Spawners/PartnerCustomizeAIData_RR"},
    {"RRChopper", "Gameplay/Spawners/KT2SoldierSpawnTemplate_RRChopper",
     "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RRChopper",
     "Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RRChopper", "Gameplay/Spawners/PartnerCustomizeAIData_RRChopper"},
    {"Tutorial", "Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial",
     "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_Tutorial",
     "Gameplay/Spawners/KT2PlayerCustomizeData_Tutorial", "Gameplay/Spawners/PAI_CustomizeAIData_Tutorial"},
};
inline constexpr uint32_t kAlphaVoice = 0x82A62DFC;

// Holds guest addresses, although its fields share their names with the strings in VariantNames.
struct LookPair {
  uint32_t player_template, partner_template, player_data, partner_data;
};

// The player's and the partner's templates and customize data of a level variant, with
// the head, body and mask assets they hold.
class LookScene : public testing::Test {
 protected:
  static constexpr uint32_t kWindowSize = 0x40000;

  LookScene() : window_(fixtures::NextObjectWindow()), objects_(guest_, window_, kWindowSize) {
    fixtures::AlphaVoiceName(guest_);
    alpha_head_ = Asset("Gameplay/Spawners/AlphaHeadMeshUnlockAsset");
    bravo_head_ = Asset("Gameplay/Spawners/BravoHeadMeshUnlockAsset");
    alpha_body_ = Asset("Gameplay/Spawners/AlphaMeshUnlockAsset");
    bravo_body_ = Asset("Gameplay/Spawners/BravoMeshUnlockAsset");
    alpha_tutorial_body_ = Asset("Gameplay/Spawners/AlphaMesh_Tutorial_UnlockAsset");
    bravo_tutorial_body_ = Asset("Gameplay/Spawners/BravoMesh_Tutorial_UnlockAsset");
    alpha_mask_ = Asset("QZ7_Customization/Masks/AlphaMask");
    bravo_mask_ = Asset("QZ7_Customization/Masks/BravoMask");
    backpack_ = Asset("Gameplay/Spawners/BackpackUnlockAsset");
  }
  ~LookScene() override {
    BravoMode.store(0);
    SetEnvironmentVariableW(L"QZ7_AI_ALPHA_OUTFIT", nullptr);
  }

  // Heads, bodies and masks all get the same type word, so only the name and address tell them
  // apart.
  uint32_t Asset(std::string_view name) { return objects_.Named(fixtures::kUnlockAssetType, name); }

  // The player's data has two groups, heads and body; the partner's has three, with a backpack
  // last. A second call for the same variant would add templates with the same names, which makes
  // a search by name ambiguous.
  LookPair Pair(Variant variant, std::vector<uint32_t> player_heads = {}) {
    const bool tutorial = variant == kTutorial;
    const uint32_t alpha_body = tutorial ? alpha_tutorial_body_ : alpha_body_;
    const uint32_t bravo_body = tutorial ? bravo_tutorial_body_ : bravo_body_;
    // An empty list stands for the default heads, so a player with an empty head group cannot be
    // requested here.
    if (player_heads.empty()) player_heads = {alpha_head_, bravo_head_};
    LookPair pair{};
    // Data comes before the templates because each template is built with the address of its data.
    pair.player_data = fixtures::CustomizeData(
        objects_, {kVariants[variant].player_data, {player_heads, {alpha_body}}, alpha_mask_, "VO_Alpha"});
    pair.partner_data = fixtures::CustomizeData(
        objects_,
        {kVariants[variant].partner_data, {{bravo_head_}, {bravo_body}, {backpack_}}, bravo_mask_, "VO_Bravo"});
    pair.player_template =
        fixtures::SpawnTemplate(objects_, kVariants[variant].player_template, pair.player_data, "PlayerVoice");
    pair.partner_template =
        fixtures::SpawnTemplate(objects_, kVariants[variant].partner_template, pair.partner_data, "PartnerVoice");
    return pair;
  }

  void Spawn(uint32_t spawn_template) {
    MaybeSwapLook(guest_.base(), spawn_template, ReadObjectName(guest_.base(), spawn_template));
  }

  // Goes through two levels, from the group list to one group's array to its assets. The index is
  // not checked and must be below the group count.
  std::vector<uint32_t> Group(uint32_t data, uint32_t index) const {
    return guest_.ReadArray(guest_.ReadArray(fixtures::GroupsOf(guest_, data))[index]);
  }
  // Copies the object window only; arrays allocated elsewhere in guest memory do not show up in a
  // comparison.
  std::string Snapshot() const {
    std::string bytes(kWindowSize, '\0');
    for (uint32_t i = 0; i < kWindowSize; ++i) bytes[i] = static_cast<char>(guest_.ReadU8(window_ + i));
    return bytes;
  }
  bool Logged(std::string_view fragment) const { return log_.Contains(fragment); }
  // Position of the first line holding the fragment; the number of lines when none does.
  size_t LineOf(std::string_view fragment) const {
    // Both iterators and the final subtraction need the same vector, hence one local copy.
    const auto texts = log_.texts();
    return static_cast<size_t>(
        std::find_if(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.find(fragment) != std::string::npos; }) -
        texts.begin());
  }

  // Members are initialised in this order, and objects_ is built from guest_ and window_, so it
  // must stay below them.
  GuestMemory guest_;
  uint32_t window_;
  GuestObjects objects_;
  LogCapture log_;
  uint32_t alpha_head_, bravo_head_, alpha_body_, bravo_body_, alpha_tutorial_body_, bravo_tutorial_body_;
  uint32_t alpha_mask_, bravo_mask_, backpack_;
};

}  // namespace look_scene
