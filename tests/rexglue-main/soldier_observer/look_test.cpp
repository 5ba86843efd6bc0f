/*
 * Drives the look swap by spawning templates in guest memory, then reads back the group lists,
 * mask and voice words and the log. A test builds a pair of one variant, sets BravoMode and spawns
 * the player's and the partner's template; the swap waits until both have been seen. What it wrote
 * outlives the spawn: a later spawn finds it in place, undoes it after a mode change, or restores
 * part of it when a template or its data was replaced. Tests that check the undo therefore take a
 * snapshot before the first spawn and compare after one with the mode off. The last suites check
 * how the part list is read.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "fixtures/hook_fakes.h"
#include "look_scene.h"

// Run with QZ7_LOOK_SWAP and QZ7_LOOK_OUTFIT set and QZ7_LOOK_PARTS unset; the suites
// LookParts* run in processes of their own with their QZ7_LOOK_PARTS.

namespace {

using look_scene::kAlphaVoice;
using look_scene::kRR;
using look_scene::kRRChopper;
using look_scene::kStandard;
using look_scene::kTutorial;
using look_scene::kVariants;
using look_scene::LookPair;
using look_scene::LookScene;
using look_scene::Variant;

// With no part list set, head, mask and voice are swapped and playermask is not, so in this suite
// the player's mask word stays as the game wrote it.
class LookSwap : public LookScene {};

// The tutorial has body assets of its own, and only there does the player end with Bravo's body;
// in the other three variants it ends with `alpha_body_`.
TEST_F(LookSwap, BravoModeSwapsHeadsBodiesMasksAndVoicesPerVariant) {
  BravoMode.store(1);
  for (const Variant variant : {kStandard, kRR, kRRChopper, kTutorial}) {
    SCOPED_TRACE(kVariants[variant].label);
    const bool tutorial = variant == kTutorial;
    const uint32_t alpha_body = tutorial ? alpha_tutorial_body_ : alpha_body_;
    const uint32_t bravo_body = tutorial ? bravo_tutorial_body_ : bravo_body_;
    const LookPair pair = Pair(variant);
    const uint32_t partner_voice = guest_.ReadU32(pair.partner_template + 36);
    const uint32_t player_voice = guest_.ReadU32(pair.player_template + 36);
    // Some of the lines checked below do not name the variant, so what an earlier round logged has
    // to go first.
    log_.Clear();
    Spawn(pair.player_template);
    EXPECT_EQ(Group(pair.player_data, 0), (std::vector<uint32_t>{alpha_head_, bravo_head_}));  // half a pair
    Spawn(pair.partner_template);

    // Only entry 0 of a head group is exchanged and its length stays: the partner's {bravo}
    // becomes {alpha}, the player's {alpha, bravo} becomes {bravo, bravo}.
    EXPECT_EQ(Group(pair.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));
    EXPECT_EQ(Group(pair.partner_data, 1), (std::vector<uint32_t>{alpha_body}));
    EXPECT_EQ(Group(pair.partner_data, 2), (std::vector<uint32_t>{backpack_}));
    EXPECT_EQ(Group(pair.player_data, 0), (std::vector<uint32_t>{bravo_head_, bravo_head_}));
    EXPECT_EQ(Group(pair.player_data, 1), (std::vector<uint32_t>{tutorial ? bravo_body : alpha_body}));
    EXPECT_EQ(guest_.ReadU32(pair.partner_data + 92), alpha_mask_);
    EXPECT_EQ(guest_.ReadU32(pair.player_data + 92), alpha_mask_);  // playermask is off
    // Voices change in the standard and RR variants only. The player's template takes over the
    // partner's string pointer, while the partner's gets the address of the game's own Alpha
    // constant, not the pointer the player had. In the other two variants both words stay.
    const bool voice = variant == kStandard || variant == kRR;
    EXPECT_EQ(guest_.ReadU32(pair.player_template + 36), voice ? partner_voice : player_voice);
    EXPECT_EQ(guest_.ReadU32(pair.partner_template + 36), voice ? kAlphaVoice : partner_voice);
    EXPECT_TRUE(Logged(fmt::format("QZ7_LOOK_SWAP matched templates variant={} player={:08X} partner={:08X} mode=Bravo",
                                   kVariants[variant].label, pair.player_template, pair.partner_template)));
    // This line is expected for all four variants, also for the two whose voices are left alone.
    EXPECT_TRUE(
        Logged("QZ7_LOOK_SWAP voice before: player='PlayerVoice' partner='PartnerVoice' player_vo='VO_Alpha' "
               "partner_vo='VO_Bravo'"));
    EXPECT_EQ(log_.texts().back(),
              fmt::format("QZ7_LOOK_SWAP done: alpha_head={:08X} bravo_head={:08X} alpha_body={:08X} "
                          "bravo_body={:08X} alpha_mask={:08X} bravo_mask={:08X}",
                          alpha_head_, bravo_head_, alpha_body, bravo_body, alpha_mask_, bravo_mask_));
  }
}

TEST_F(LookSwap, PlainModeOnlyRemovesThePartnersBodyGroupForTheAiOutfit) {
  SetEnvironmentVariableW(L"QZ7_AI_ALPHA_OUTFIT", L"1");
  const LookPair pair = Pair(kStandard);
  const uint32_t groups = fixtures::GroupsOf(guest_, pair.partner_data);
  const std::vector<uint32_t> game_groups = guest_.ReadArray(groups);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  // The shorter list is an array of its own: the data points at {group 0, group 2}, while the
  // game's array still holds its three entries. Removing the entry in place would fail the check
  // on `groups` below.
  const uint32_t kept = fixtures::GroupsOf(guest_, pair.partner_data);
  ASSERT_NE(kept, groups);
  EXPECT_EQ(guest_.ReadArray(kept), (std::vector<uint32_t>{game_groups[0], game_groups[2]}));
  EXPECT_EQ(guest_.ReadArray(groups), game_groups);
  EXPECT_EQ(Group(pair.player_data, 0), (std::vector<uint32_t>{alpha_head_, bravo_head_}));
  EXPECT_EQ(guest_.ReadU32(pair.partner_data + 92), bravo_mask_);
  EXPECT_TRUE(Logged("QZ7_LOOK_SWAP partner body group removed (2 of 3 groups kept)"));
  EXPECT_EQ(log_.texts().back(), fmt::format("QZ7_LOOK_SWAP done (Bravo mode off): bravo_body={:08X}", bravo_body_));

  // Per variant: only the tutorial partner keeps its body; nothing else is written.
  for (const Variant variant : {kRR, kRRChopper, kTutorial}) {
    SCOPED_TRACE(kVariants[variant].label);
    const LookPair other = Pair(variant);
    const uint32_t voice = guest_.ReadU32(other.partner_template + 36);
    // Partner first this time, the reverse of the standard pair above: a pair is matched in either
    // order.
    Spawn(other.partner_template);
    Spawn(other.player_template);
    EXPECT_EQ(guest_.ReadArray(fixtures::GroupsOf(guest_, other.partner_data)).size(), variant == kTutorial ? 3u : 2u);
    EXPECT_EQ(Group(other.player_data, 0), (std::vector<uint32_t>{alpha_head_, bravo_head_}));
    EXPECT_EQ(guest_.ReadU32(other.partner_data + 92), bravo_mask_);
    EXPECT_EQ(guest_.ReadU32(other.partner_template + 36), voice);
    EXPECT_TRUE(Logged(fmt::format("matched templates variant={} player={:08X} partner={:08X} mode=plain",
                                   kVariants[variant].label, other.player_template, other.partner_template)));
  }
  // A refused heap leaves the groups as they are.
  const LookPair rr = Pair(kRR);
  // The shorter list needs a new array. With none to be had the partner keeps all three groups,
  // its body included, instead of a half-made list.
  guest_.RefuseHeapAllocations(true);
  Spawn(rr.player_template);
  Spawn(rr.partner_template);
  guest_.RefuseHeapAllocations(false);
  EXPECT_EQ(guest_.ReadArray(fixtures::GroupsOf(guest_, rr.partner_data)).size(), 3u);
}

TEST_F(LookSwap, BravoOnThenOffLeavesTheGamesBytesAsTheyWere) {
  const LookPair pair = Pair(kStandard);
  // Taken after the pair is built and before any spawn, so that it holds the game's values only.
  const std::string original = Snapshot();
  BravoMode.store(1);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  ASSERT_NE(Snapshot(), original);
  // Were this spawn to record the swapped words as the game's own, the undo would put those back
  // and the snapshot below would differ.
  Spawn(pair.partner_template);  // the swap is in place: nothing more
  BravoMode.store(0);
  log_.Clear();
  // One spawn of either template is enough to undo the whole pair; the partner's is not spawned
  // again before the comparison.
  Spawn(pair.player_template);
  EXPECT_EQ(Snapshot(), original);
  EXPECT_EQ(LineOf("QZ7_LOOK_SWAP Bravo variant undone"), 0u);
  EXPECT_FALSE(Logged("fresh templates"));
}

TEST_F(LookSwap, APartnerListingThePlayersHeadGroupGetsItBackAfterOnAndOff) {
  const LookPair pair = Pair(kStandard);
  const uint32_t player_heads = guest_.ReadArray(fixtures::GroupsOf(guest_, pair.player_data))[0];
  // Both sides now swap entry 0 of the same array, so one write covers the other. Should the word
  // go from alpha to bravo and back to alpha, an undo in the order of the writes would end on
  // bravo; it has to run backwards to end on the game's value.
  guest_.WriteU32(fixtures::GroupsOf(guest_, pair.partner_data), player_heads);  // one game array, both lists
  const std::string original = Snapshot();
  BravoMode.store(1);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  // The covered write no longer reads back as it was written. This further spawn must not take
  // that for data the game has reloaded.
  Spawn(pair.partner_template);
  EXPECT_FALSE(Logged("data reloaded"));
  BravoMode.store(0);
  Spawn(pair.player_template);
  EXPECT_TRUE(Snapshot() == original);
  EXPECT_EQ(guest_.ReadArray(player_heads), (std::vector<uint32_t>{alpha_head_, bravo_head_}));
  // Switching on once more shows that the head group was really restored: a wrong first head would
  // be logged as deferred.
  BravoMode.store(1);
  Spawn(pair.partner_template);
  EXPECT_FALSE(Logged("deferred"));
}

TEST_F(LookSwap, FourThreadsSpawningOnePairLeaveTheGamesBytesAsTheyWere) {
  const LookPair pair = Pair(kStandard);
  const LookPair other = Pair(kRR);
  const std::string original = Snapshot();
  BravoMode.store(1);
  // Threads 0 and 2 share the standard pair, 1 and 3 the RR pair, each with 50 rounds of two
  // spawns. So two threads compete for one pair while another variant is being swapped beside
  // them.
  fixtures::RunOnThreadsAtOnce(4, [&](uint32_t index) {
    const LookPair& mine = index % 2 == 0 ? pair : other;
    for (int i = 0; i < 50; ++i) {
      Spawn(mine.player_template);
      Spawn(mine.partner_template);
    }
  });
  EXPECT_EQ(Group(pair.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));
  BravoMode.store(0);
  // Both variants were swapped, so a template of each is spawned with the mode off before the
  // bytes are compared.
  Spawn(pair.player_template);
  Spawn(other.player_template);
  EXPECT_TRUE(Snapshot() == original);
}

TEST_F(LookSwap, VoicesStayWhenTheGamesAlphaConstantHoldsAnotherText) {
  // The constant's text is compared before its address is used. If it differs, the voice part is
  // left out on both sides, even for the player, whose new pointer would not come from the
  // constant.
  guest_.WriteString(kAlphaVoice, "Other");
  const LookPair pair = Pair(kStandard);
  const uint32_t player_voice = guest_.ReadU32(pair.player_template + 36);
  const uint32_t partner_voice = guest_.ReadU32(pair.partner_template + 36);
  BravoMode.store(1);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  EXPECT_EQ(Group(pair.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));  // the rest of the swap ran
  EXPECT_EQ(guest_.ReadU32(pair.player_template + 36), player_voice);
  EXPECT_EQ(guest_.ReadU32(pair.partner_template + 36), partner_voice);
}

// The pair starts in the plain variant with the shortened group list. A single spawn after the
// switch must first undo that and then apply Bravo's, so that the new writes are recorded against
// the game's values and not against the plain ones.
TEST_F(LookSwap, ModeChangeUndoesAndReappliesInOneCall) {
  SetEnvironmentVariableW(L"QZ7_AI_ALPHA_OUTFIT", L"1");
  const LookPair pair = Pair(kStandard);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  const uint32_t plain_groups = fixtures::GroupsOf(guest_, pair.partner_data);
  const uint32_t generation = LookGeneration.load();
  BravoMode.store(1);
  log_.Clear();
  Spawn(pair.partner_template);
  EXPECT_EQ(LineOf("QZ7_LOOK_SWAP plain variant undone"), 0u);
  EXPECT_LT(LineOf("mode=Bravo"), log_.texts().size());
  // Same templates, other mode: this is no new pair, so the level is not judged again and the
  // generation stays.
  EXPECT_FALSE(Logged("fresh templates"));
  EXPECT_EQ(LookGeneration.load(), generation);
  const uint32_t bravo_groups = fixtures::GroupsOf(guest_, pair.partner_data);
  EXPECT_NE(bravo_groups, plain_groups);
  // The AI outfit switch also counts in Bravo mode: the list is again one group short of the
  // game's three, in an array separate from the plain one.
  EXPECT_EQ(guest_.ReadArray(bravo_groups).size(), 2u);
  EXPECT_EQ(Group(pair.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));
  EXPECT_EQ(Group(pair.player_data, 0), (std::vector<uint32_t>{bravo_head_, bravo_head_}));
}

TEST_F(LookSwap, FreshTemplatesPublishTheScavengeLevel) {
  objects_.Named(fixtures::kCustomizeDataType, "Gameplay/Spawners/KT2_Scavenge_Partner_CustomizeData");
  // Set beforehand to show that a fresh pair clears it.
  ScavengeCustomizeActive.store(true);
  const uint32_t generation = LookGeneration.load();
  const LookPair pair = Pair(kRRChopper);
  Spawn(pair.partner_template);
  Spawn(pair.player_template);
  EXPECT_TRUE(ScavengeLevel.load());
  EXPECT_FALSE(ScavengeCustomizeActive.load());
  // The generation moves once for the pair, not once per spawn.
  EXPECT_EQ(LookGeneration.load(), generation + 1);
  EXPECT_TRUE(Logged("QZ7_LOOK_SWAP fresh templates, scavenge level=true"));
  // These flags are global and would carry over into the next test.
  ScavengeLevel.store(false);
}

TEST_F(LookSwap, ReloadedDataRestoresTheIntactSideAndAppliesAfresh) {
  BravoMode.store(1);
  const LookPair pair = Pair(kStandard);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  // One word that no longer holds what the swap wrote marks the partner's side as reloaded.
  // Writing the old values back there would overwrite the game's new data, so only the player's
  // side is restored.
  guest_.WriteU32(pair.partner_data + 92, bravo_mask_);  // the game reloads the partner's mask
  log_.Clear();
  Spawn(pair.player_template);
  // The player's head group entry and voice are restored, the partner's writes forgotten.
  EXPECT_EQ(LineOf("QZ7_LOOK_SWAP data reloaded, surviving writes restored=2"), 0u);
  EXPECT_LT(LineOf("QZ7_LOOK_SWAP fresh templates"), log_.texts().size());
  // The restore put entry 0 back to `alpha_head_` before the new swap made it bravo again, so the
  // end state looks the same as before the reload.
  EXPECT_EQ(Group(pair.player_data, 0), (std::vector<uint32_t>{bravo_head_, bravo_head_}));
  EXPECT_EQ(guest_.ReadU32(pair.partner_data + 92), alpha_mask_);
}

TEST_F(LookSwap, ReplacedTemplateDropsItsSideAndPairsTheNewOne) {
  BravoMode.store(1);
  const LookPair first = Pair(kStandard);
  Spawn(first.player_template);
  Spawn(first.partner_template);
  // Only the partner's template of this second pair is spawned; it is to be matched with the first
  // pair's player.
  const LookPair second = Pair(kStandard);
  log_.Clear();
  Spawn(second.partner_template);
  // The two restored writes are the player's head entry and voice. The replaced partner's are
  // forgotten without touching its memory, which may no longer belong to that template.
  EXPECT_EQ(LineOf("QZ7_LOOK_SWAP stale templates invalidated player=false partner=true surviving writes restored=2"),
            0u);
  EXPECT_EQ(Group(first.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));  // dropped, not written back
  EXPECT_EQ(Group(second.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));
  EXPECT_EQ(Group(first.player_data, 0), (std::vector<uint32_t>{bravo_head_, bravo_head_}));
  EXPECT_TRUE(Logged(fmt::format("matched templates variant=standard player={:08X} partner={:08X} mode=Bravo",
                                 first.player_template, second.partner_template)));
  EXPECT_TRUE(Logged("QZ7_LOOK_SWAP fresh templates"));
}

TEST_F(LookSwap, UnexpectedHeadGroupDefersUntilItIsRight) {
  BravoMode.store(1);
  // A player's head group of one entry is waited out in silence: nothing is written and nothing
  // logged, unlike the two-entry group with a wrong first head further down.
  const LookPair single = Pair(kRR, {alpha_head_});
  const std::string original = Snapshot();
  Spawn(single.player_template);
  Spawn(single.partner_template);
  EXPECT_EQ(Snapshot(), original);
  EXPECT_FALSE(Logged("deferred"));
  EXPECT_FALSE(Logged("matched templates"));

  const LookPair wrong = Pair(kRR, {backpack_, bravo_head_});
  Spawn(wrong.player_template);
  Spawn(wrong.partner_template);
  EXPECT_EQ(log_.texts().back(), "QZ7_LOOK_SWAP unexpected player head group, deferred");
  EXPECT_EQ(Group(wrong.partner_data, 0), (std::vector<uint32_t>{bravo_head_}));
  const uint32_t heads = guest_.ReadArray(fixtures::GroupsOf(guest_, wrong.player_data))[0];
  // The address of an array is that of its entry 0, so this corrects the first head. The pair was
  // not given up: the next spawn of either template tries it again.
  guest_.WriteU32(heads, alpha_head_);
  Spawn(wrong.partner_template);
  EXPECT_EQ(Group(wrong.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));
}

TEST_F(LookSwap, TemplatesOfDifferentVariantsNeverPair) {
  BravoMode.store(1);
  const LookPair standard = Pair(kStandard);
  const LookPair rr = Pair(kRR);
  Spawn(rr.player_template);
  Spawn(standard.partner_template);
  EXPECT_FALSE(Logged("matched templates"));
  // Names that are no template of the look swap, or data of another name, change nothing.
  MaybeSwapLook(guest_.base(), standard.player_template, "Gameplay/Spawners/KT2SoldierSpawnTemplate_Other");
  // The word at +8 points to the object's name. Without the renaming this spawn would complete the
  // standard pair, whose partner was spawned above.
  guest_.WriteU32(standard.player_data + 8, objects_.String("Gameplay/Spawners/OtherCustomizeData"));
  Spawn(standard.player_template);
  EXPECT_FALSE(Logged("matched templates"));
}

TEST_F(LookSwap, MissingBodiesStillSwapTheHeads) {
  BravoMode.store(1);
  // Assets are found by name, so a renamed one counts as missing. Only the body part drops out:
  // the partner keeps `bravo_body_`, while its head is still swapped.
  guest_.WriteU32(alpha_body_ + 8, objects_.String("Gameplay/Spawners/Renamed"));
  const LookPair pair = Pair(kStandard);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  EXPECT_EQ(Group(pair.partner_data, 0), (std::vector<uint32_t>{alpha_head_}));
  EXPECT_EQ(Group(pair.partner_data, 1), (std::vector<uint32_t>{bravo_body_}));
  EXPECT_TRUE(Logged("QZ7_LOOK_SWAP asset Gameplay/Spawners/AlphaMeshUnlockAsset not found"));
}

TEST_F(LookSwap, AlphasOutfitAndTattooJoinThePartnersBodyGroup) {
  const uint32_t outfit = Asset("QZ7_Customization/Outfits/AlphaOutfit");
  const uint32_t tattoo = Asset("QZ7_Customization/Tattoos/AlphaTattoo");
  const uint32_t bravo_outfit = Asset("QZ7_Customization/Outfits/BravoOutfit");
  // The customization asset selects outfit 0x1111 and tattoo 0x2222. The entry under 0x9999 comes
  // first in the list and must be passed over, so the lookup has to go by id and not by position.
  const uint32_t asset = fixtures::CustomizationAsset(
      objects_,
      {0x1111, 0x2222, {{0x9999, backpack_}, {0x1111, outfit}, {0xB5CC544E, bravo_outfit}}, {{0x2222, tattoo}}});
  fixtures::CustomizationChain(objects_, asset);
  const LookPair pair = Pair(kStandard);
  const std::string original = Snapshot();
  BravoMode.store(1);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  // With an outfit found, the group keeps `bravo_body_` and gains outfit and tattoo; without a
  // customization asset the entry itself is replaced by `alpha_body_`.
  EXPECT_EQ(Group(pair.partner_data, 1), (std::vector<uint32_t>{bravo_body_, outfit, tattoo}));
  EXPECT_TRUE(
      Logged(fmt::format("QZ7_LOOK_SWAP alpha outfit={:08X} (QZ7_Customization/Outfits/AlphaOutfit) "
                         "tattoo={:08X} (QZ7_Customization/Tattoos/AlphaTattoo)",
                         outfit, tattoo)));
  // The addresses expected in the log are read along the asset: the word at +104 leads to the
  // outfits, whose array is at +12, and the word at +92 to the tattoos.
  const uint32_t outfits = guest_.ReadU32(asset + 104);
  EXPECT_TRUE(
      Logged(fmt::format("QZ7_LOOK_SWAP customization asset={:08X} outfits={:08X} array={:08X} id=00001111 "
                         "tattoos={:08X} id=00002222",
                         asset, outfits, guest_.ReadU32(outfits + 12), guest_.ReadU32(asset + 92))));
  BravoMode.store(0);
  Spawn(pair.partner_template);
  EXPECT_EQ(Snapshot(), original);
}

// A refused heap leaves the partner's groups array as the game holds it; the rest of the
// swap is made.
TEST_F(LookSwap, AlphasOutfitGroupStaysOutWhenTheHeapRefusesIt) {
  const uint32_t outfit = Asset("QZ7_Customization/Outfits/AlphaOutfit");
  const uint32_t tattoo = Asset("QZ7_Customization/Tattoos/AlphaTattoo");
  fixtures::CustomizationChain(
      objects_, fixtures::CustomizationAsset(objects_, {0x1111, 0x2222, {{0x1111, outfit}}, {{0x2222, tattoo}}}));
  const LookPair pair = Pair(kStandard);
  const uint32_t groups = fixtures::GroupsOf(guest_, pair.partner_data);
  const std::vector<uint32_t> game_groups = guest_.ReadArray(groups);
  BravoMode.store(1);
  guest_.RefuseHeapAllocations(true);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  guest_.RefuseHeapAllocations(false);
  EXPECT_EQ(fixtures::GroupsOf(guest_, pair.partner_data), groups);
  ASSERT_EQ(guest_.ReadArray(groups), game_groups);
  // Replacing the body entry in place needs no memory, so the swap falls back to what it does
  // without an outfit.
  EXPECT_EQ(Group(pair.partner_data, 1), (std::vector<uint32_t>{alpha_body_}));  // the game's group, swapped
  EXPECT_EQ(guest_.ReadU32(pair.partner_data + 92), alpha_mask_);
  // The line tells that the outfit was found, not that it was attached: it is logged although the
  // group could not be built.
  EXPECT_TRUE(Logged(fmt::format("QZ7_LOOK_SWAP alpha outfit={:08X}", outfit)));
}

TEST_F(LookSwap, OutfitDumpStartsThePartScanAndDumpsTheLooks) {
  SetEnvironmentVariableW(L"QZ7_OUTFIT_DUMP", L"1");
  // Counted before the spawns: the scan runs on its own thread and might already be sleeping by
  // the time the checks begin.
  const uint64_t sleeps = fixtures::FakeSleep::Started();
  BravoMode.store(1);
  const LookPair pair = Pair(kRRChopper);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  // Cleared before the checks, so that a failing one cannot leave the dump switched on for later
  // tests.
  SetEnvironmentVariableW(L"QZ7_OUTFIT_DUMP", nullptr);
  EXPECT_TRUE(fixtures::FakeSleep::AwaitStarted(sleeps + 1));  // the scan waits for good
  // The length may be read only after the wait above, which makes sure that the scan's one-minute
  // sleep has been recorded.
  EXPECT_EQ(fixtures::FakeSleep::Lengths().back(), 60000u);
  EXPECT_TRUE(Logged(fmt::format("QZ7_DUMP bravo_body {:08X}", bravo_body_)));
  EXPECT_TRUE(Logged(fmt::format("QZ7_DUMP alpha_head {:08X}", alpha_head_)));
  EXPECT_TRUE(Logged(fmt::format("QZ7_DUMP bravo_head {:08X}", bravo_head_)));
  EXPECT_FALSE(Logged("QZ7_DUMP alpha_outfit"));  // no customization asset: nothing to dump
}

TEST(LookPartsDefault, HeadMaskAndVoice) {
  EXPECT_TRUE(LookPartEnabled("head"));
  EXPECT_TRUE(LookPartEnabled("mask"));
  EXPECT_TRUE(LookPartEnabled("voice"));
  EXPECT_FALSE(LookPartEnabled("playermask"));
  // Part names match as whole words; the beginning of one does not count.
  EXPECT_FALSE(LookPartEnabled("hea"));
}

// QZ7_LOOK_PARTS=mask,voice,playermask
class LookPartsWithoutHead : public LookScene {};

// The parts are independent of each other: the pair is matched and its masks and voices change
// although both head groups stay as the game has them.
TEST_F(LookPartsWithoutHead, MasksAndVoicesSwapButNoHeads) {
  EXPECT_FALSE(LookPartEnabled("head"));
  EXPECT_TRUE(LookPartEnabled("playermask"));
  BravoMode.store(1);
  const LookPair pair = Pair(kStandard);
  const uint32_t partner_voice = guest_.ReadU32(pair.partner_template + 36);
  Spawn(pair.player_template);
  Spawn(pair.partner_template);
  EXPECT_EQ(Group(pair.partner_data, 0), (std::vector<uint32_t>{bravo_head_}));
  EXPECT_EQ(Group(pair.player_data, 0), (std::vector<uint32_t>{alpha_head_, bravo_head_}));
  EXPECT_EQ(guest_.ReadU32(pair.partner_data + 92), alpha_mask_);
  // With playermask listed the masks are exchanged both ways; by default only the partner's
  // changes.
  EXPECT_EQ(guest_.ReadU32(pair.player_data + 92), bravo_mask_);
  EXPECT_EQ(guest_.ReadU32(pair.player_template + 36), partner_voice);
  EXPECT_TRUE(Logged("QZ7_LOOK_SWAP parts: head=false mask=true voice=true playermask=true"));
}

// QZ7_LOOK_PARTS="Head,mask, voice"
TEST(LookPartsCaseAndBlanks, WordsAreCaseSensitiveAndBlanksBelongToThem) {
  // The list is split at commas and nothing is trimmed or folded: it yields "Head", "mask" and "
  // voice", so a lookup has to bring the same capital or blank.
  EXPECT_FALSE(LookPartEnabled("head"));
  EXPECT_TRUE(LookPartEnabled("Head"));
  EXPECT_TRUE(LookPartEnabled("mask"));
  EXPECT_FALSE(LookPartEnabled("voice"));
  EXPECT_TRUE(LookPartEnabled(" voice"));
}

// QZ7_LOOK_PARTS of 64 characters (63 would be taken)
TEST(LookPartsTooLong, FallsBackToTheDefault) {
  // A list that is too long is dropped whole, not cut to the first 63 characters, so the default
  // parts apply.
  EXPECT_TRUE(LookPartEnabled("head"));
  EXPECT_TRUE(LookPartEnabled("voice"));
  EXPECT_FALSE(LookPartEnabled("playermask"));
}

}  // namespace
