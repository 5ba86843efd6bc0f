/*
 * Calls the hooked game functions with hand-built guest objects and checks what the hooks do
 * around the game's own code, which is played by programmable doubles. An apply of customize data
 * may swap Alpha and Bravo assets in its groups, marks a scavenge scope while the game's function
 * runs, and publishes the look state. A socket build or a selection reads that scope to decide
 * whether to add Alpha twins or write a trace. Mode, scope and look state are globals that outlive
 * a test, so whatever a test changes has to be put back or set before use.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"
#include "soldier_observer/soldier_observer.h"

// Run with QZ7_LOOK_SWAP set, except the suite ScavengeWithoutLookSwap.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using rex::translated::FindDouble;

constexpr const char* kScavengeData = "Gameplay/Spawners/KT2_Scavenge_CustomizeData";
// The return address with which sub_83179468 logs a body selection; a call returning four bytes
// further on is not logged.
constexpr uint32_t kApplyReturn = 0x8313E6B0;

class ScavengeHooks : public testing::Test {
 protected:
  ScavengeHooks() : objects_(guest_, fixtures::NextObjectWindow(), 0x80000) {
    // The result of FindDouble is used unchecked, so each address in kHooked needs a double.
    for (const uint32_t address : kHooked) FindDouble(address)->Program();
  }
  ~ScavengeHooks() override {
    for (const uint32_t address : kHooked) FindDouble(address)->Reset();
    // The mode is global: left on, it would make the next test's apply swap assets. LookGeneration
    // is not put back, so tests compare it with a value read beforehand.
    BravoMode.store(0);
  }

  // The entity in r3 leads to the customize data, and r4 holds the argument that marks the call as
  // a mission customize.
  PPCContext MissionApply(uint32_t data) {
    PPCContext ctx{};
    ctx.r3.u64 = fixtures::MissionEntity(objects_, data);
    ctx.r4.u64 = fixtures::MissionCustomizeArgument(objects_);
    return ctx;
  }
  // Takes the registers by value, so changes made by the hook or the double do not reach the
  // caller's copy and the same context can be applied again.
  void Apply(PPCContext ctx) { sub_8311B0E0(ctx, guest_.base()); }

  // Constructor and destructor walk the same table, so a double programmed for a test is also
  // reset after it.
  static constexpr uint32_t kHooked[] = {0x8311B0E0, 0x831593F0, 0x83179468, 0x830DF688};
  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
};

// Scavenge customize data whose groups hold the Alpha and Bravo mission assets.
class ScavengeSwap : public ScavengeHooks {
 protected:
  ScavengeSwap() {
    // The swap finds its assets by these names and exchanges Alpha with Bravo within each kind,
    // lab with lab and harness with harness.
    alpha_lab_ = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/Alpha_druglabUnlockAsset");
    bravo_lab_ = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/Bravo_druglabUnlockAsset");
    alpha_harness_ = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/Alpha_druglab_harnessUnlockAsset");
    bravo_harness_ = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/Bravo_druglab_harnessUnlockAsset");
    // Has no partner, so it must keep its place in every group.
    other_ = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/KT2_ScavengeStoryAsset");
    data_ = fixtures::CustomizeData(
        objects_, {kScavengeData, {{alpha_lab_, other_, bravo_harness_}, {other_}, {bravo_lab_, alpha_harness_}}});
    // Taken before the first apply, so tests can tell the game's own list by address and check
    // that its contents were left alone.
    game_list_ = fixtures::GroupsOf(guest_, data_);
    game_arrays_ = Arrays(game_list_);
    apply_ = MissionApply(data_);
  }

  // The list itself, then each group.
  std::vector<std::vector<uint32_t>> Arrays(uint32_t list) const {
    // Three groups give four vectors, the first holding the group addresses.
    std::vector<std::vector<uint32_t>> arrays{guest_.ReadArray(list)};
    for (const uint32_t group : guest_.ReadArray(list)) arrays.push_back(guest_.ReadArray(group));
    return arrays;
  }
  // Drops the vector of group addresses: two swaps of the same list use different arrays, and only
  // the contents of the groups can be compared.
  std::vector<std::vector<uint32_t>> Groups(uint32_t list) const {
    std::vector<std::vector<uint32_t>> arrays = Arrays(list);
    arrays.erase(arrays.begin());
    return arrays;
  }
  // Read from the data each time, because a swap works by storing another list address there.
  uint32_t List() const { return fixtures::GroupsOf(guest_, data_); }

  uint32_t alpha_lab_, bravo_lab_, alpha_harness_, bravo_harness_, other_;
  uint32_t data_, game_list_;
  std::vector<std::vector<uint32_t>> game_arrays_;
  PPCContext apply_;
};

TEST_F(ScavengeSwap, BravoModeSwapsTheMissionAssetsInNewArraysOnce) {
  BravoMode.store(1);
  uint32_t list_seen_by_game = 0;
  bool scope_seen_by_game = false;
  // Records what the game's function sees: by then the list must already be swapped and the scope
  // open.
  FindDouble(0x8311B0E0)->Program([&](PPCContext&, uint8_t*) {
    list_seen_by_game = List();
    scope_seen_by_game = CurrentScavengeScope().inside;
  });
  const uint32_t generation = LookGeneration.load();
  Apply(apply_);

  const uint32_t swapped = List();
  EXPECT_NE(swapped, game_list_);
  EXPECT_EQ(list_seen_by_game, swapped);
  EXPECT_TRUE(scope_seen_by_game);
  EXPECT_FALSE(CurrentScavengeScope().inside);
  const std::vector<std::vector<uint32_t>> arrays = Arrays(swapped);
  // The list and its three groups.
  ASSERT_EQ(arrays.size(), 4u);
  EXPECT_EQ(arrays[1], (std::vector<uint32_t>{bravo_lab_, other_, alpha_harness_}));
  EXPECT_EQ(arrays[2], (std::vector<uint32_t>{other_}));
  EXPECT_EQ(arrays[3], (std::vector<uint32_t>{alpha_lab_, bravo_harness_}));
  // The swap writes to arrays of its own; the game's list and groups stay as they were, which is
  // what makes undoing possible.
  EXPECT_EQ(Arrays(game_list_), game_arrays_);
  EXPECT_TRUE(ScavengeCustomizeActive.load());
  EXPECT_FALSE(ScavengeMaskVariant.load());
  EXPECT_EQ(LookGeneration.load(), generation + 1);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_SCAVENGE_LOOK source={} data={:08X} groups=3 mission meshes swapped; "
                                "story flags kept",
                                kScavengeData, data_)));

  log_.Clear();
  Apply(apply_);
  EXPECT_EQ(List(), swapped);
  // This being the only line shows that the second apply found its own list in place and did not
  // swap again. Swapping twice would bring the Alpha assets back.
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{fmt::format("QZ7_MISSION_CUSTOMIZE entity={:08X} data={:08X} "
                                                                "source={}",
                                                                apply_.r3.u32, data_, kScavengeData)}));
  EXPECT_EQ(FindDouble(0x8311B0E0)->call_count(), 2u);
}

TEST_F(ScavengeSwap, BravoModeOffRestoresTheGamesListAndOnSwapsAgain) {
  BravoMode.store(1);
  Apply(apply_);
  const uint32_t first = List();
  BravoMode.store(0);
  Apply(apply_);
  // The very address the game had stored, not a copy with equal contents.
  EXPECT_EQ(List(), game_list_);
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_SCAVENGE_LOOK source={} data={:08X} swap undone (Bravo mode off)", kScavengeData, data_)));
  BravoMode.store(1);
  Apply(apply_);
  EXPECT_NE(List(), game_list_);
  // Switching on again builds a fresh list instead of reusing the first one; the groups still
  // match.
  EXPECT_NE(List(), first);
  EXPECT_EQ(Groups(List()), Groups(first));
}

TEST_F(ScavengeSwap, ListTheGameReplacedIsKeptWhenBravoModeIsOff) {
  BravoMode.store(1);
  Apply(apply_);
  const uint32_t own_list = objects_.Array({objects_.Array({alpha_lab_})});
  // Offset 12 of the data holds the list address. Writing it here plays the game installing a new
  // list over the swapped one.
  guest_.WriteU32(data_ + 12, own_list);
  BravoMode.store(0);
  Apply(apply_);
  // The undo applies only while the data still points to the swapped list. Putting the old list
  // back here would discard the game's newer one.
  EXPECT_EQ(List(), own_list);
  EXPECT_FALSE(log_.Contains("swap undone"));
  BravoMode.store(1);
  Apply(apply_);
  ASSERT_NE(List(), own_list);
  // The new swap starts from the list now in place: its single group held the Alpha lab asset and
  // now holds the Bravo one.
  EXPECT_EQ(guest_.ReadArray(guest_.ReadArray(List())[0]), (std::vector<uint32_t>{bravo_lab_}));
}

TEST_F(ScavengeSwap, MalformedGroupsOrMissingAssetsSwapNothing) {
  BravoMode.store(1);
  struct Case {
    const char* what;
    std::vector<std::vector<uint32_t>> groups;
    bool refuse_heap = false;
  };
  // Nine is too many both as a number of groups and as a number of entries in a group.
  const std::vector<uint32_t> nine(9, other_);
  // Each case also holds a group with an Alpha asset that could be swapped, so an unchanged list
  // shows that the swap is all or nothing.
  const Case cases[] = {
      {"nine groups", std::vector<std::vector<uint32_t>>(9, {alpha_lab_})},
      {"an empty group", {{alpha_lab_}, {}}},
      {"a group of nine", {{alpha_lab_}, nine}},
      {"no heap", {{alpha_lab_}}, true},
  };
  for (const Case& c : cases) {
    const uint32_t data = fixtures::CustomizeData(objects_, {kScavengeData, c.groups});
    const uint32_t list = fixtures::GroupsOf(guest_, data);
    guest_.RefuseHeapAllocations(c.refuse_heap);
    Apply(MissionApply(data));
    // Lifted straight after the apply, so that the refusal does not reach the next case.
    guest_.RefuseHeapAllocations(false);
    EXPECT_EQ(fixtures::GroupsOf(guest_, data), list) << c.what;
  }
  // Points the name at offset 8 elsewhere, so one of the four mission assets can no longer be
  // found. The lab assets are still there, yet nothing at all is swapped.
  guest_.WriteU32(bravo_harness_ + 8, objects_.String("Gameplay/Spawners/Renamed"));
  Apply(apply_);
  EXPECT_EQ(List(), game_list_);
  EXPECT_FALSE(log_.Contains("mission meshes swapped"));
}

TEST_F(ScavengeSwap, MissionApplyNestedInAScavengeApplyKeepsTheSurroundingScope) {
  // On its own this data is not a scavenge one and would open no scope.
  const uint32_t player_data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/KT2PlayerCustomizeData", {}});
  const PPCContext inner = MissionApply(player_data);
  std::vector<bool> scopes;
  FindDouble(0x8311B0E0)->Program([&](PPCContext& ctx, uint8_t* base) {
    scopes.push_back(CurrentScavengeScope().inside);
    // Only the outer entity starts the nested apply. The nested call reaches this same double with
    // another entity, which ends the recursion.
    if (ctx.r3.u32 == apply_.r3.u32) {
      PPCContext nested = inner;
      sub_8311B0E0(nested, base);
      scopes.push_back(CurrentScavengeScope().inside);
    }
  });
  Apply(apply_);
  // In order: the outer call, the nested one, and the outer again after the nested one returned.
  // Closing the scope at the end of the nested apply would make the last entry false.
  EXPECT_EQ(scopes, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(CurrentScavengeScope().inside);
  // The nested player data clears this flag when it publishes, so the outer value survives only
  // because it is written after the game's function returns.
  EXPECT_TRUE(ScavengeCustomizeActive.load());  // the outer apply published last
}

TEST_F(ScavengeHooks, LookStateFollowsTheNameOfTheAppliedData) {
  struct Case {
    const char* name;
    bool level_before;
    bool active, mask, level;
    uint32_t generations;
  };
  // Scavenge data sets the active flag, takes the mask flag from the name and leaves the level as
  // it was: true stays true in the first row, false stays false in the second. The player and
  // partner data clear all three. The last name is not customize data, so nothing is published and
  // the generation stands still.
  const Case cases[] = {
      {"Gameplay/Spawners/KT2_Scavenge_Mask_Partner_CustomizeData", true, true, true, true, 1},
      {"Gameplay/Spawners/KT2_Scavenge_Partner_CustomizeData", false, true, false, false, 1},
      {"Gameplay/Spawners/KT2PlayerCustomizeData", true, false, false, false, 1},
      {"Gameplay/Spawners/PartnerCustomizeAIData", true, false, false, false, 1},
      {"Gameplay/Spawners/KT2_Scavenge_Mask_Other", true, true, true, true, 0},
  };
  for (const Case& c : cases) {
    ScavengeLevel.store(c.level_before);
    // Both flags start as true, so an expected false proves that the apply wrote it.
    ScavengeCustomizeActive.store(true);
    ScavengeMaskVariant.store(true);
    const uint32_t generation = LookGeneration.load();
    Apply(MissionApply(fixtures::CustomizeData(objects_, {c.name, {}})));
    EXPECT_EQ(ScavengeCustomizeActive.load(), c.active) << c.name;
    EXPECT_EQ(ScavengeMaskVariant.load(), c.mask) << c.name;
    EXPECT_EQ(ScavengeLevel.load(), c.level) << c.name;
    EXPECT_EQ(LookGeneration.load(), generation + c.generations) << c.name;
  }
  // The fixture does not restore this global.
  ScavengeLevel.store(false);
}

TEST_F(ScavengeHooks, CallsOfOtherKindsAreNotLooked) {
  const uint32_t data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/KT2PlayerCustomizeData", {}});
  PPCContext ctx = MissionApply(data);
  // Another word at offset 4 of the argument makes this a call of a different kind. It still
  // reaches the game's function, but nothing is logged or published.
  guest_.WriteU32(ctx.r4.u32 + 4, 0x0C487272);
  const uint32_t generation = LookGeneration.load();
  Apply(ctx);
  EXPECT_EQ(LookGeneration.load(), generation);
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(FindDouble(0x8311B0E0)->call_count(), 1u);
}

// Four words, stored in a socket object from offset 48. The first words all differ, which is
// enough to tell the meshes apart.
constexpr fixtures::Guid kAlphaGuid{0xA1, 0xA2, 0xA3, 0xA4};
constexpr fixtures::Guid kBravoLabGuid{0xB1, 0, 0, 0};
constexpr fixtures::Guid kAlphaLabGuid{0xC1, 0, 0, 0};
constexpr fixtures::Guid kBravoHarnessGuid{0xD1, 0, 0, 0};
constexpr fixtures::Guid kAlphaHarnessGuid{0xE1, 0, 0, 0};

// The meshes of the alias pairs and Alpha's base mesh.
class ScavengeSockets : public ScavengeHooks {
 protected:
  ScavengeSockets() {
    // Each Bravo mesh is paired with the Alpha mesh of the same kind, so a twin of a B1 socket
    // carries C1 and a twin of a D1 socket carries E1. Alpha's base mesh is left to the test that
    // needs its face.
    fixtures::MeshAsset(objects_, "qz7_assets/characters/primary/bravo_druglab/bravo_druglab_Mesh", kBravoLabGuid);
    fixtures::MeshAsset(objects_, "qz7_assets/characters/primary/alpha_druglab/alpha_druglab_Mesh", kAlphaLabGuid);
    fixtures::MeshAsset(objects_, "qz7_assets/characters/primary/bravo_druglab/bravo_druglab_harness_Mesh",
                        kBravoHarnessGuid);
    alpha_harness_mesh_ = fixtures::MeshAsset(
        objects_, "qz7_assets/characters/primary/alpha_druglab/alpha_druglab_harness_Mesh", kAlphaHarnessGuid);
    BravoMode.store(1);
  }
  // Opens the scope by hand instead of going through an apply, and must close it again: the
  // fixture's destructor does not, and later builds would count as scavenge ones.
  void BuildInsideScavengeApply(uint32_t component) {
    SetScavengeScope({true, 0});
    PPCContext ctx{};
    ctx.r3.u64 = component;
    sub_831593F0(ctx, guest_.base());
    SetScavengeScope({});
  }
  // Offset 0xA8 of an entry leads to its object array, read anew on each call so that added twins
  // show up.
  std::vector<uint32_t> Objects(uint32_t entry) const { return guest_.ReadArray(guest_.ReadU32(entry + 0xA8)); }

  uint32_t alpha_harness_mesh_;
};

TEST_F(ScavengeSockets, BravoMeshSocketsGetAnAlphaTwinOnce) {
  fixtures::MeshAsset(objects_, "qz7_assets/characters/primary/alpha/alpha_Mesh", kAlphaGuid);
  // The face, 7 here, is the word at offset 80.
  const uint32_t alpha_base = fixtures::SocketObject(objects_, kAlphaGuid, 7);
  const uint32_t lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x11);
  // This entry already has the Alpha object for its Bravo one, so no twin may be added.
  const uint32_t both_lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x12);
  const uint32_t alpha_lab = fixtures::SocketObject(objects_, kAlphaLabGuid, 0x13);
  // A face of 0xFFFFFFFF is kept in the twin and not replaced by Alpha's base face.
  const uint32_t harness = fixtures::SocketObject(objects_, kBravoHarnessGuid, 0xFFFFFFFF);
  // With the Bravo object added below the entry holds 256 objects, and an entry of that size gets
  // no twin.
  std::vector<uint32_t> full(255, alpha_base);
  full.push_back(lab);
  const fixtures::SocketComponentShape sockets =
      fixtures::SocketComponent(objects_, {{alpha_base, lab}, {both_lab, alpha_lab}, full, {harness}});

  BuildInsideScavengeApply(sockets.component);
  const std::vector<uint32_t> first = Objects(sockets.entries[0]);
  ASSERT_EQ(first.size(), 3u);
  const uint32_t clone = first[2];
  EXPECT_EQ((std::vector<uint32_t>{first[0], first[1]}), (std::vector<uint32_t>{alpha_base, lab}));
  // The copy starts 16 bytes before the object's address, so those bytes are compared too: i = 0
  // is offset -16 and i = 47 is offset 31.
  for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(guest_.ReadU8(clone - 16 + i), guest_.ReadU8(lab - 16 + i)) << i;
  // The mesh GUID is one of the two things that differ from the source: C1 in place of B1.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(guest_.ReadU32(clone + 48 + 4 * i), kAlphaLabGuid[i]);
  EXPECT_EQ(guest_.ReadU32(clone + 80), 7u);  // Alpha's base face
  EXPECT_EQ(Objects(sockets.entries[1]).size(), 2u);
  EXPECT_EQ(Objects(sockets.entries[2]).size(), 256u);
  const std::vector<uint32_t> harness_objects = Objects(sockets.entries[3]);
  ASSERT_EQ(harness_objects.size(), 2u);
  EXPECT_EQ(guest_.ReadU32(harness_objects[1] + 80), 0xFFFFFFFFu);
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_SCAVENGE_SOCKET_MAP component={:08X} list={:08X} socket=0 source={:08X} alias={:08X} "
                  "mesh=qz7_assets/characters/primary/alpha_druglab/alpha_druglab_Mesh objects=3 face=00000007",
                  sockets.component, sockets.list, lab, clone)));
  // One line for entry 0 and one for entry 3; the entries left alone write none.
  EXPECT_EQ(log_.Count("QZ7_SCAVENGE_SOCKET_MAP component="), 2u);

  log_.Clear();
  BuildInsideScavengeApply(sockets.component);
  // The twin made by the first build now counts as the Alpha object already present, so repeated
  // builds do not grow the entry.
  EXPECT_EQ(Objects(sockets.entries[0]), first);
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(FindDouble(0x831593F0)->call_count(), 2u);
}

TEST_F(ScavengeSockets, WithoutAlphaBaseMeshTheCloneKeepsItsFace) {
  const uint32_t lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x11);
  const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{lab}});
  BuildInsideScavengeApply(sockets.component);
  const std::vector<uint32_t> objects = Objects(sockets.entries[0]);
  ASSERT_EQ(objects.size(), 2u);
  // With no Alpha base face to take over, the source's 0x11 stays.
  EXPECT_EQ(guest_.ReadU32(objects[1] + 80), 0x11u);
}

TEST_F(ScavengeSockets, MeshWithoutGuidSkipsOnlyItsPair) {
  guest_.WriteU8(alpha_harness_mesh_ + 4, 0);  // not loaded
  const uint32_t lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x11);
  const uint32_t harness = fixtures::SocketObject(objects_, kBravoHarnessGuid, 0x12);
  const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{lab, harness}});
  BuildInsideScavengeApply(sockets.component);
  // Two objects plus the lab twin. The harness pair is left out and logged, and the lab pair does
  // not suffer from it.
  EXPECT_EQ(Objects(sockets.entries[0]).size(), 3u);
  EXPECT_TRUE(
      log_.Contains("QZ7_SCAVENGE_SOCKET_MAP mesh GUID unavailable: "
                    "qz7_assets/characters/primary/bravo_druglab/bravo_druglab_harness_Mesh -> "
                    "qz7_assets/characters/primary/alpha_druglab/alpha_druglab_harness_Mesh"));
}

// The 16 bytes before the source object go after their range was found readable (the
// thread's answer holds for 49 ms): no clone is made of what cannot be read.
TEST_F(ScavengeSockets, NoCloneOfBytesGivenBackAfterTheirTest) {
  // Three pages leave room for a whole page inside the block and an object at the start of the
  // next one, wherever the block begins.
  const uint32_t block = objects_.Allocate(0x3000);
  // Rounds up to the next page boundary; a block that starts on one keeps its address.
  const uint32_t page = (block + 0xFFF) & ~0xFFFu;
  // Puts the object at the very start of a page, so its own bytes and the 16 before it lie on
  // different pages. It is therefore written word by word below.
  const uint32_t lab = page + 0x1000;
  guest_.WriteU32(lab, 0x82A6D338);
  for (uint32_t i = 0; i < 4; ++i) guest_.WriteU32(lab + 48 + 4 * i, kBravoLabGuid[i]);
  guest_.WriteU32(lab + 80, 0x11);
  const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{lab}});
  // Must come before the page is given back: it leaves a positive answer for the range. 100 bytes
  // from lab - 16 reach to lab + 83, the end of the face word.
  ASSERT_TRUE(IsGuestRangeReadable(guest_.base(), lab - 16, 100));
  // Gives back only the page before the object, so the object itself can still be read and only
  // the copy of the leading 16 bytes can fail.
  ASSERT_TRUE(VirtualFree(guest_.Host(page), 0x1000, MEM_DECOMMIT));
  BuildInsideScavengeApply(sockets.component);
  // The entry keeps its one object, and the game's build still runs.
  EXPECT_EQ(Objects(sockets.entries[0]).size(), 1u);
  EXPECT_EQ(FindDouble(0x831593F0)->call_count(), 1u);
}

TEST_F(ScavengeSockets, OnlyInsideAScavengeApplyInBravoModeOnTheAiSocketList) {
  const uint32_t lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x11);
  const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{lab}});
  // Same contents under another list name, so the name alone keeps this one from getting a twin.
  const fixtures::SocketComponentShape other =
      fixtures::SocketComponent(objects_, {{lab}}, "Characters/Soldiers/Customizations/OtherList");
  PPCContext ctx{};
  ctx.r3.u64 = sockets.component;
  // Each of the three builds misses exactly one condition: the scope here, then Bravo mode, then
  // the list name.
  sub_831593F0(ctx, guest_.base());  // outside a scavenge apply
  BravoMode.store(0);
  BuildInsideScavengeApply(sockets.component);
  BravoMode.store(1);
  BuildInsideScavengeApply(other.component);
  EXPECT_EQ(Objects(sockets.entries[0]).size(), 1u);
  EXPECT_EQ(Objects(other.entries[0]).size(), 1u);
  // The hook passes every build on to the game, whether or not it adds a twin.
  EXPECT_EQ(FindDouble(0x831593F0)->call_count(), 3u);
}

// The game's apply of a customize data builds the AI socket list: only the apply of a
// scavenge one is a scavenge scope, whose build gets the Alpha twins.
TEST_F(ScavengeSockets, OnlyTheApplyOfScavengeDataAliasesTheSocketsItBuilds) {
  const uint32_t lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x11);
  struct Case {
    const char* name;
    bool scavenge;
  };
  // Only the first name opens a scope. The last one differs from a scavenge name in its final
  // letter alone, so a match on the beginning would not do.
  const Case cases[] = {
      {"Gameplay/Spawners/KT2_Scavenge_Mask_Partner_CustomizeData", true},
      {"Gameplay/Spawners/KT2PlayerCustomizeData", false},
      {"Gameplay/Spawners/PartnerCustomizeAIData", false},
      {"Gameplay/Spawners/KT2_Scavenge_Mask_Other", false},
      {"Gameplay/Spawners/KT2_Scavenge_CustomizeDatb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New sockets for each case, since a twin left by an earlier case would spoil the count.
    const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{lab}});
    // Stays empty if the game's function is never reached, and an empty value equals neither true
    // nor false, so the check below fails then too.
    std::optional<bool> scope_seen_by_game;
    // Refers to locals of this iteration, so it has to be programmed anew for each case. The build
    // goes through the hook while the apply is still running, which is when the scope counts.
    FindDouble(0x8311B0E0)->Program([&](PPCContext&, uint8_t* base) {
      scope_seen_by_game = CurrentScavengeScope().inside;
      PPCContext build{};
      build.r3.u64 = sockets.component;
      sub_831593F0(build, base);
    });
    Apply(MissionApply(fixtures::CustomizeData(objects_, {c.name, {}})));
    EXPECT_EQ(scope_seen_by_game, c.scavenge);
    EXPECT_EQ(Objects(sockets.entries[0]).size(), c.scavenge ? 2u : 1u);
    EXPECT_FALSE(CurrentScavengeScope().inside);
  }
  EXPECT_EQ(FindDouble(0x831593F0)->call_count(), std::size(cases));
}

TEST_F(ScavengeHooks, SelectionTracesInsideAScavengeApply) {
  // The soldier is set but the flag is not: the flag alone decides whether a selection is traced.
  SetScavengeScope({false, 0x40AB0000});
  const uint32_t pair = objects_.Named(0x82A7B8D8, "Gameplay/Spawners/BodyPair");
  const uint32_t holder = objects_.Allocate(16);
  // The selection registers point to a holder whose first word is the pair's address, not to the
  // pair itself.
  guest_.WriteU32(holder, pair);
  PPCContext body{};
  body.r4.u64 = holder;
  // Wider than 32 bits on purpose: only the low half, 00000003, may appear as the variation.
  body.r28.u64 = 0x1234500000003ull;
  body.lr = kApplyReturn;
  sub_83179468(body, guest_.base());  // outside the scope
  SetScavengeScope({true, 0x40AB0000});
  sub_83179468(body, guest_.base());
  // Still inside the scope, but returning to another place, so the game's function runs and no
  // line is written.
  body.lr = kApplyReturn + 4;
  sub_83179468(body, guest_.base());
  // One more than the 512 selections that are logged; the last call still has to reach the game's
  // function.
  for (int i = 0; i < 513; ++i) {
    PPCContext select{};
    select.r5.u64 = holder;
    select.lr = 0x830E0000;
    sub_830DF688(select, guest_.base());
  }
  SetScavengeScope({});
  EXPECT_EQ(log_.Count("QZ7_SCAVENGE_BODY_SELECTED"), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_SCAVENGE_BODY_SELECTED soldier=40AB0000 pair={:08X} vt=82A7B8D8 "
                                "name=Gameplay/Spawners/BodyPair variation=00000003",
                                pair)));
  EXPECT_EQ(log_.Count("QZ7_SCAVENGE_SELECTED soldier=40AB0000"), 512u);
  EXPECT_EQ(FindDouble(0x83179468)->call_count(), 3u);
  EXPECT_EQ(FindDouble(0x830DF688)->call_count(), 513u);
}

// Run without QZ7_LOOK_SWAP.
class ScavengeWithoutLookSwap : public ScavengeSwap {};

TEST_F(ScavengeWithoutLookSwap, NothingIsSwappedButTheLookStateIsPublished) {
  BravoMode.store(1);
  const uint32_t generation = LookGeneration.load();
  Apply(apply_);
  EXPECT_EQ(List(), game_list_);
  EXPECT_TRUE(ScavengeCustomizeActive.load());
  // The look state is published on its own, without depending on a swap having taken place.
  EXPECT_EQ(LookGeneration.load(), generation + 1);
  const uint32_t lab = fixtures::SocketObject(objects_, kBravoLabGuid, 0x11);
  const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{lab}});
  // The apply above closed its own scope, so it is opened by hand for this build.
  SetScavengeScope({true, 0});
  PPCContext ctx{};
  ctx.r3.u64 = sockets.component;
  sub_831593F0(ctx, guest_.base());
  SetScavengeScope({});
  EXPECT_EQ(guest_.ReadArray(guest_.ReadU32(sockets.entries[0] + 0xA8)).size(), 1u);
}

}  // namespace
