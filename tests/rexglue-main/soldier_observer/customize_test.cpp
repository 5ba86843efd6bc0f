/*
 * Calls the guest function sub_8313DE78 and checks what becomes of customize data by the time the
 * test double registered for that address runs. Tests build data in guest memory, and most set
 * BravoMode or an environment variable before Apply. They then read back the group arrays, the
 * mask word at offset 92 and the captured log. Data belonging to a template pair takes the look
 * swap route, while data without a template gets private group arrays. The scavenge test instead
 * follows a per-thread scope through a nested call.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <thread>

#include "look_scene.h"

// Runs in the look swap's processes (QZ7_LOOK_SWAP set).

namespace {

using look_scene::kRR;
using look_scene::kStandard;
using look_scene::kVariants;
using look_scene::LookPair;
using look_scene::LookScene;
using rex::translated::FindDouble;

constexpr const char* kScavengeData = "Gameplay/Spawners/KT2_Scavenge_Mask_CustomizeData";

class CustomizeApply : public LookScene {
 protected:
  CustomizeApply() { FindDouble(0x8313DE78)->Program(); }
  // The double is looked up by address and outlives the fixture. Tests give it lambdas that
  // capture their locals by reference, so it must be reset before a later test can call it.
  ~CustomizeApply() override { FindDouble(0x8313DE78)->Reset(); }

  // Register roles can be checked against the QZ7_SCAVENGE_APPLY line: r3 is logged as player, r4
  // as soldier, r5 as data, r6 as selection and r7 as variation. The return address in lr is a
  // marker that the first test expects to find unchanged in the double.
  static PPCContext ApplyContext(uint32_t data, uint32_t soldier = 0x40AB0000) {
    PPCContext ctx{};
    ctx.r3.u64 = 0x40AA0000;
    ctx.r4.u64 = soldier;
    ctx.r5.u64 = data;
    ctx.r6.s64 = -1;
    ctx.r7.u64 = 2;
    ctx.lr = 0x8313F000;
    return ctx;
  }
  void Apply(uint32_t data, uint32_t soldier = 0x40AB0000) {
    PPCContext ctx = ApplyContext(data, soldier);
    sub_8313DE78(ctx, guest_.base());
  }
  // A second customize data of the partner's kind that no template points to.
  uint32_t LoosePartnerData(const std::vector<std::vector<uint32_t>>& groups, uint32_t mask) {
    return fixtures::CustomizeData(objects_, {kVariants[kStandard].partner_data, groups, mask});
  }
  // Yields the addresses of the group arrays, not the assets in them; each address needs another
  // ReadArray.
  std::vector<uint32_t> Groups(uint32_t data) const { return guest_.ReadArray(fixtures::GroupsOf(guest_, data)); }
};

// No Spawn comes first, so the apply itself has to find the pair by name and swap it.
TEST_F(CustomizeApply, TheSwapIsInPlaceWhenTheGameApplies) {
  BravoMode.store(1);
  const LookPair pair = Pair(kStandard);
  std::vector<uint32_t> heads_seen;
  // Runs inside the double, so it samples the heads at the moment the game's code would read them.
  // Pair gave this group bravo_head_; seeing alpha_head_ here shows that the swap came before the
  // call and not after it.
  FindDouble(0x8313DE78)->Program([&](PPCContext&, uint8_t*) { heads_seen = Group(pair.partner_data, 0); });
  Apply(pair.partner_data);
  EXPECT_EQ(heads_seen, (std::vector<uint32_t>{alpha_head_}));
  EXPECT_TRUE(Logged(fmt::format("QZ7_LOOK_SWAP spawn-time: {} data={:08X} template={:08X} other={:08X}",
                                 kVariants[kStandard].partner_data, pair.partner_data, pair.partner_template,
                                 pair.player_template)));
  const auto calls = FindDouble(0x8313DE78)->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].r5.u32, pair.partner_data);
  EXPECT_EQ(calls[0].r6.s64, -1);
  EXPECT_EQ(calls[0].lr, 0x8313F000u);

  log_.Clear();
  Apply(pair.player_data);  // already in place: no search, no swap
  EXPECT_TRUE(log_.texts().empty());
}

// Pair already made one template with this name, and the extra one points at the same player data.
// The search for the partner's counterpart therefore has two equal matches, and it must decline
// instead of picking one.
TEST_F(CustomizeApply, TheOtherTemplateMustBeTheOnlyCandidate) {
  BravoMode.store(1);
  const LookPair pair = Pair(kRR);
  fixtures::SpawnTemplate(objects_, kVariants[kRR].player_template, pair.player_data);
  // Taken before the apply, so the later check reads the game's own heads array even if the data
  // has been pointed at another group list.
  const uint32_t game_heads = Groups(pair.partner_data)[0];
  Apply(pair.partner_data);
  EXPECT_TRUE(Logged(
      fmt::format("QZ7_LOOK_SWAP spawn-time: 2 candidates for {}, not swapped", kVariants[kRR].player_template)));
  EXPECT_FALSE(Logged("matched templates"));
  EXPECT_EQ(guest_.ReadArray(game_heads), (std::vector<uint32_t>{bravo_head_}));  // unswapped

  // The name is a known one, but no template holds this address, so the lookup by data address
  // comes up empty.
  const uint32_t orphan = fixtures::CustomizeData(objects_, {kVariants[kRR].player_data, {{alpha_head_, bravo_head_}}});
  Apply(orphan);
  EXPECT_TRUE(Logged(
      fmt::format("QZ7_LOOK_SWAP spawn-time: no template for {} data={:08X}", kVariants[kRR].player_data, orphan)));
}

// Changes one letter inside the path prefix, with length and ending kept: index 10 turns
// QZ7TolvaMarch into QZ7TolvaMaxch. A comparison by length, suffix or a shortened prefix would
// still accept it.
TEST_F(CustomizeApply, TheLongRrPlayerNameMatchesExactly) {
  BravoMode.store(1);
  const LookPair pair = Pair(kRR);
  std::string other = kVariants[kRR].player_data;
  other[10] = 'x';
  // Offset 8 is the object's name word, so the same data object gets a new name while its template
  // still points at it.
  guest_.WriteU32(pair.player_data + 8, objects_.String(other));
  Apply(pair.player_data);
  EXPECT_FALSE(Logged("spawn-time"));
  EXPECT_FALSE(Logged("QZ7_LOOK_APPLIED"));
  guest_.WriteU32(pair.player_data + 8, objects_.String(kVariants[kRR].player_data));
  Apply(pair.player_data);
  EXPECT_TRUE(Logged("QZ7_LOOK_SWAP spawn-time: QZ7TolvaMarch/Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RR"));
}

TEST_F(CustomizeApply, LooseDataGetsTheModesLookInPrivateArraysAndBackItsOwn) {
  // Both templates are spawned before the snapshot, so the look swap already knows the pair when
  // the mode changes.
  const LookPair pair = Pair(kStandard);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  const uint32_t data = LoosePartnerData({{bravo_head_, backpack_}, {bravo_body_}}, bravo_mask_);
  const uint32_t game_groups = fixtures::GroupsOf(guest_, data);
  const std::vector<uint32_t> game_group_list = guest_.ReadArray(game_groups);
  // Covers the whole object window, with the loose data and the pair in it. Any byte changed there
  // and not put back fails the comparison at the end.
  const std::string original = Snapshot();
  BravoMode.store(1);
  log_.Clear();
  Apply(data);
  const uint32_t groups = fixtures::GroupsOf(guest_, data);
  ASSERT_NE(groups, game_groups);
  EXPECT_EQ(guest_.ReadArray(game_groups), game_group_list);  // the game's arrays stay as they were
  EXPECT_EQ(guest_.ReadArray(game_group_list[0]), (std::vector<uint32_t>{bravo_head_, backpack_}));
  ASSERT_EQ(Groups(data).size(), 2u);
  // Only the head is exchanged: {bravo head, backpack} becomes {alpha head, backpack} with the
  // order kept, and the body group below keeps bravo's body.
  EXPECT_EQ(guest_.ReadArray(Groups(data)[0]), (std::vector<uint32_t>{alpha_head_, backpack_}));
  EXPECT_EQ(guest_.ReadArray(Groups(data)[1]), (std::vector<uint32_t>{bravo_body_}));
  EXPECT_EQ(guest_.ReadU32(data + 92), alpha_mask_);
  EXPECT_TRUE(Logged(fmt::format(
      "QZ7_LOOK_APPLIED source={} data={:08X} partner=true bravo=true groups={:08X}->{:08X} mask={:08X}->{:08X}; "
      "private visual arrays, profile/story fields retained",
      kVariants[kStandard].partner_data, data, game_groups, groups, bravo_mask_, alpha_mask_)));

  log_.Clear();
  Apply(data);  // the same mode: left as it is
  EXPECT_EQ(fixtures::GroupsOf(guest_, data), groups);
  EXPECT_FALSE(Logged("QZ7_LOOK_APPLIED"));

  BravoMode.store(0);  // the plain look is the game's own: its words come back
  Apply(data);
  Apply(pair.player_data);  // the managed pair is undone by the look swap itself
  EXPECT_EQ(Snapshot(), original);
}

// Spawning hands the pair to the look swap. Were the apply to build private arrays for it as well,
// two mechanisms would be changing the same data, so the QZ7_LOOK_APPLIED line must be absent.
TEST_F(CustomizeApply, DataOfTheSwappedPairIsLeftToTheLookSwap) {
  BravoMode.store(1);
  const LookPair pair = Pair(kStandard);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  log_.Clear();
  Apply(pair.partner_data);
  EXPECT_FALSE(Logged("QZ7_LOOK_APPLIED"));
}

// Bodies of both characters are removed, and a group left empty goes with them: {bravo head},
// {bravo body}, {backpack, alpha body} becomes {bravo head}, {backpack}.
TEST_F(CustomizeApply, AiOutfitDropsThePartnersBodyGroups) {
  SetEnvironmentVariableW(L"QZ7_AI_ALPHA_OUTFIT", L"1");
  const uint32_t data = LoosePartnerData({{bravo_head_}, {bravo_body_}, {backpack_, alpha_body_}}, bravo_mask_);
  Apply(data);
  const std::vector<uint32_t> groups = Groups(data);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(guest_.ReadArray(groups[0]), (std::vector<uint32_t>{bravo_head_}));
  EXPECT_EQ(guest_.ReadArray(groups[1]), (std::vector<uint32_t>{backpack_}));
  EXPECT_EQ(guest_.ReadU32(data + 92), bravo_mask_);

  // Dropping the only body would leave no groups at all, so this data has to stay untouched.
  const uint32_t only_body = LoosePartnerData({{alpha_body_}}, alpha_mask_);
  const uint32_t only_groups = fixtures::GroupsOf(guest_, only_body);
  Apply(only_body);
  EXPECT_EQ(fixtures::GroupsOf(guest_, only_body), only_groups);
  EXPECT_EQ(guest_.ReadU32(only_body + 92), alpha_mask_);  // nothing written, the mask included
}

TEST_F(CustomizeApply, ScavengeApplyMarksTheThreadAndRestoresTheSurroundingScope) {
  const uint32_t lab = Asset("Gameplay/Spawners/Alpha_druglabUnlockAsset");
  const uint32_t scavenge = fixtures::CustomizeData(objects_, {kScavengeData, {{lab, backpack_}}});
  const uint32_t inner_data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/SomeOtherData", {}});
  struct Seen {
    bool scope;
    GuestAddress soldier;
  };
  std::vector<Seen> seen;
  bool other_thread_inside = true;
  // The outer call records seen[0], the nested call seen[1], and the outer one seen[2] after the
  // nested call returns. The nested data differs from scavenge, which ends the recursion.
  FindDouble(0x8313DE78)->Program([&](PPCContext& ctx, uint8_t* base) {
    seen.push_back({CurrentScavengeScope().inside, CurrentScavengeScope().soldier});
    std::thread([&] { other_thread_inside = CurrentScavengeScope().inside; }).join();
    if (ctx.r5.u32 == scavenge) {
      PPCContext nested = ApplyContext(inner_data, 0x40AC0000);
      sub_8313DE78(nested, base);
      seen.push_back({CurrentScavengeScope().inside, CurrentScavengeScope().soldier});
    }
  });
  // A soldier without the inside flag differs from the default scope, so the checks after Apply
  // can tell restoring the earlier scope from merely clearing it.
  SetScavengeScope({false, 0x40A00000});
  Apply(scavenge);
  EXPECT_FALSE(CurrentScavengeScope().inside);
  EXPECT_EQ(CurrentScavengeScope().soldier, 0x40A00000u);
  SetScavengeScope({});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(other_thread_inside) << "the scope is this thread's";
  EXPECT_TRUE(seen[0].scope);
  EXPECT_EQ(seen[0].soldier, 0x40AB0000u);
  EXPECT_EQ(seen[1].soldier, 0x40AC0000u);  // the nested apply's soldier
  EXPECT_TRUE(seen[2].scope);
  EXPECT_EQ(seen[2].soldier, 0x40AB0000u);
  EXPECT_TRUE(
      Logged(fmt::format("QZ7_SCAVENGE_APPLY source={} data={:08X} player=40AA0000 soldier=40AB0000 "
                         "selection=-1 variation=2",
                         kScavengeData, scavenge)));
  // The nested apply is logged although its source is not the scavenge data, because it runs
  // within that scope.
  EXPECT_TRUE(
      Logged(fmt::format("QZ7_SCAVENGE_APPLY source=Gameplay/Spawners/SomeOtherData data={:08X} "
                         "player=40AA0000 soldier=40AC0000",
                         inner_data)));
  EXPECT_TRUE(
      Logged(fmt::format("QZ7_SCAVENGE_GROUP soldier=40AB0000 group=0 item=1 asset={:08X} vt={:08X} "
                         "name=Gameplay/Spawners/BackpackUnlockAsset linked=00000000 count=0",
                         backpack_, fixtures::kUnlockAssetType)));
  EXPECT_EQ(FindDouble(0x8313DE78)->call_count(), 2u);
}

// QZ7_LOOK_PARTS=mask,voice,playermask
class CustomizeWithoutHead : public CustomizeApply {};

// Without the head part the group list needs no change, so no private copy is made and its address
// stays. The mask is a separate word in the data and is still replaced.
TEST_F(CustomizeWithoutHead, HeadsStayAndTheMaskFollowsTheMode) {
  BravoMode.store(1);
  const uint32_t data = LoosePartnerData({{bravo_head_}}, bravo_mask_);
  const uint32_t groups = fixtures::GroupsOf(guest_, data);
  Apply(data);
  EXPECT_EQ(fixtures::GroupsOf(guest_, data), groups);
  EXPECT_EQ(guest_.ReadU32(data + 92), alpha_mask_);
}

}  // namespace
