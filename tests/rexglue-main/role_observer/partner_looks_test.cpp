/*
 * Drives the gear, outfit, cutscene mask and nametag hooks against fake guest memory. Each case
 * writes players, components and slot values into that memory, programs doubles that stand for the
 * game's own functions, and calls a hook by its sub_ name or a helper directly. It then compares
 * what the double saw during the call with what memory and the log hold afterwards, because
 * several hooks edit a value just for the length of the game's call. BravoMode, PartnerEquipment
 * and CutsceneMaskPhase are globals shared with the hooks, so a case stores the mode it needs
 * before calling.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/hook_fakes.h"
#include "gear_scene.h"
#include "overlapping_calls.h"

// The human's gear repair and the partner's look hooks, without switches (the quality-of-
// life gear fix is on by default, which enables the AI outfit hooks).

namespace {

using gear_scene::FindDouble;
using gear_scene::GuestMemory;

// Doubles that the fixture programs before a test and resets after it. A test that programs
// another address should add it here, or its lambda stays installed after the objects it captured
// are gone.
constexpr uint32_t kTranslations[] = {0x83006B38, 0x832ED0F8, 0x832ECDC0, 0x832F43C0, 0x832E8958, 0x82FAB258,
                                      0x832F3F28, 0x832EE030, 0x834ABB58, 0x83915F70, 0x82DC5F78, 0x82F772C8,
                                      0x82DBF3A8};

// The human (player 0), the AI partner (player 1) and another bot (player 2) with the
// game's gear.
class PartnerLooks : public gear_scene::GearScene {
 protected:
  // The stamps 10 and 20 bracket the 12, 13 and 14 that the tests give their component table
  // entries, which makes those entries current. Each double starts with an empty program that a
  // test can replace.
  PartnerLooks() {
    players_.Write({{0, 0}, {1, 1}, {1, 0}});
    fixtures::StampPairs(guest_, 10, 20);
    for (const uint32_t address : kTranslations) FindDouble(address)->Program();
  }
  // The programs capture the fixture or a test's locals by reference, so they are dropped while
  // the fixture still exists. The phase is a global that a cutscene event can leave set, and it
  // would carry over into the next test.
  ~PartnerLooks() override {
    for (const uint32_t address : kTranslations) FindDouble(address)->Reset();
    CutsceneMaskPhase.store(false);
  }

  // The stack pointer sits 0x1000 below the top, and the hooks are expected to work beneath it, at
  // r1 - 512 and r1 - 768. The link register differs from the hook addresses used here, so a check
  // of lr can tell the hook's own address from its caller's.
  PPCContext Context() const {
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop - 0x1000;
    ctx.r3.u64 = 0x40AA0000;
    ctx.r31.u64 = 0x31;
    ctx.lr = 0x82F00000;  // the hook's caller
    return ctx;
  }
  // Counts calls that reached the game's function, not calls of the hook in front of it, so a hook
  // that skips the game leaves this number unchanged.
  uint64_t Calls(uint32_t address) const { return FindDouble(address)->call_count(); }

  uint32_t queried_ = 0;  // what the game's player query answers
};

// The table holds two decoys ahead of the right entry: a component of another class, and a gear
// component owned by player 1's soldier. A lookup that took the first current entry, or ignored
// the owner, would return the wrong address.
TEST_F(PartnerLooks, ComponentStateIsTheSoldiersOwnGearComponent) {
  const uint32_t soldier = players_.Soldier(0);
  struct Case {
    uint8_t enabled, attached_byte;
    uint32_t info;
    bool body;
    bool attached;
  };
  // Attached needs the byte, a nonzero info and a body together; clearing one of them gives false.
  // The enabled byte has no say: {0, 1, 0x51, true} is still attached.
  const Case cases[] = {
      {1, 1, 0x51, true, true}, {0, 1, 0x51, true, true},   {1, 0, 0x51, true, false},
      {1, 1, 0, true, false},   {1, 1, 0x51, false, false},
  };
  for (const Case& c : cases) {
    const uint32_t foreign = fixtures::GearComponent(objects_, {players_.Soldier(1), 1, 1, 0x99});
    const uint32_t other_class = fixtures::MeshComponent(objects_, 0);
    const uint32_t own = fixtures::GearComponent(objects_, {soldier, c.enabled, c.attached_byte, c.info});
    // A mesh component made with 3 counts as the body, one made with 2 does not, and then
    // state.body is expected to be 0.
    const uint32_t mesh = fixtures::MeshComponent(objects_, c.body ? 3 : 2);
    fixtures::ComponentTable(objects_, soldier, {{other_class, 12}, {foreign, 12}, {own, 13}, {mesh, 14}});
    const ComponentState state = ReadComponentState(guest_.base(), soldier);
    EXPECT_EQ(state.component, own);
    EXPECT_EQ(state.enabled, c.enabled != 0);
    EXPECT_EQ(state.profile_info, c.info);
    EXPECT_EQ(state.body, c.body ? fixtures::MeshOf(guest_, mesh) : 0u);
    EXPECT_EQ(state.attached, c.attached) << int(c.attached_byte) << " " << c.info;
  }
  // With the stamps moved to 30 and 40, the entries stamped 12 to 14 are no longer current, so
  // even the soldier's own component must not be found.
  fixtures::StampPairs(guest_, 30, 40);
  EXPECT_EQ(ReadComponentState(guest_.base(), soldier).component, 0u) << "no current entry";
  // The record's words hold 0xA000 plus their own offset, which is why 0x44 reads A044. Later
  // tests use this to tell from a value which field it was taken from.
  EXPECT_EQ(HexWords(guest_.base(), record_ + 0x44, 2), " +0=0000A044 +4=0000A048");
  EXPECT_EQ(HexWords(guest_.base(), 0x10, 1), " +0=00000000");
}

// Starts with a human whose gear component has no attached byte, no info and no body, while the
// three slots for index 0 already hold assets. That is the state in which the repair has something
// to do.
class HumanGearRepair : public PartnerLooks {
 protected:
  HumanGearRepair() {
    human_ = players_.Soldier(0);
    gear_ = fixtures::GearComponent(objects_, {human_, 1, 0, 0});
    fixtures::ComponentTable(objects_, human_, {{gear_, 12}});
    outfit_ = Asset(0x21);
    // The word at +8 of an asset is the id that the residency query receives in r4, so resident_
    // lists 0x0F0F and not the asset's address.
    guest_.WriteU32(outfit_ + 8, 0x0F0F);
    guest_.WriteU32(slots_.outfit[0] + 0x20, outfit_);
    guest_.WriteU32(slots_.tattoo[0] + 0x24, Asset(0x22));
    guest_.WriteU32(slots_.mask[0] + 0x124, Asset(0x23));
    // The game's outfit apply gives the soldier its body.
    FindDouble(0x83006B38)->Program([this](PPCContext&, uint8_t*) {
      guest_.WriteU8(gear_ + 0xD2A, 1);
      guest_.WriteU32(gear_ + 0xD2C, outfit_);
      fixtures::ComponentTable(objects_, human_, {{gear_, 12}, {fixtures::MeshComponent(objects_, 3), 12}});
    });
    // Runs while the tattoo call is in progress, since the scratch block must be zero at that
    // moment. The flag can only go from true to false, so one nonzero word among the sixteen is
    // remembered.
    FindDouble(0x832ED0F8)->Program([this](PPCContext& ctx, uint8_t*) {
      for (uint32_t i = 0; i < 16; ++i) scratch_zero_ = scratch_zero_ && guest_.ReadU32(ctx.r3.u32 + 4 * i) == 0;
    });
  }

  uint32_t human_ = 0;
  uint32_t gear_ = 0;
  uint32_t outfit_ = 0;
  bool scratch_zero_ = true;
};

TEST_F(HumanGearRepair, ResidentProfileOutfitIsAppliedWithSkinTattooAndMask) {
  resident_ = {0x0F0F};
  PPCContext ctx = Context();
  // Fills the 64 bytes at r1 - 512 with ones beforehand, so that the zeros seen by the tattoo
  // double must have been written by the repair and are not just untouched memory.
  for (uint32_t i = 0; i < 16; ++i) guest_.WriteU32(ctx.r1.u32 - 512 + 4 * i, 0xFFFFFFFF);
  const PPCContext before = ctx;
  RepairHumanGear(GuestCalls(ctx, 0x82FAAC18), guest_.base(), human_, false);
  // The repair makes several guest calls, yet the interrupted code must find its registers as it
  // left them. The calls therefore have to work on a context other than ctx.
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0);
  const PPCContext residency = FindDouble(0x82EEB0A8)->calls().at(0);
  EXPECT_EQ(residency.r3.u32, kOwner);
  EXPECT_EQ(residency.r4.u32, 0x0F0Fu);
  // The guest call runs on a stack pointer 768 below the caller's, which also keeps it clear of
  // the scratch block that begins at r1 - 512.
  EXPECT_EQ(residency.r1.u32, before.r1.u32 - 768);
  const PPCContext apply = FindDouble(0x83006B38)->calls().at(0);
  EXPECT_EQ(apply.r3.u32, gear_);
  EXPECT_EQ(apply.r4.u32, outfit_);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_QOL_GEAR human={:08X} component={:08X} profile_info={:08X} body_after=", human_, gear_, outfit_)));
  EXPECT_TRUE(log_.Contains("attached=true"));
  EXPECT_EQ(Calls(0x832EB590), 1u) << "the skin's asset";
  const PPCContext tattoo = FindDouble(0x832ED0F8)->calls().at(0);
  EXPECT_EQ(tattoo.r3.u32, before.r1.u32 - 512);
  EXPECT_EQ(tattoo.r4.u32, Asset(0x22));
  EXPECT_EQ(tattoo.r5.u32, human_);
  EXPECT_TRUE(scratch_zero_);
  const PPCContext mask = FindDouble(0x832ECDC0)->calls().at(0);
  EXPECT_EQ(mask.r3.u32, slots_.mask[0]);
  EXPECT_EQ(mask.r4.u32, Asset(0x23));
  EXPECT_EQ(mask.r5.u32, human_);

  // The programmed apply has set the attached byte, the info and a body by now, so a second repair
  // finds nothing missing. The count staying at 1 shows that the repair does not apply the outfit
  // over and over.
  RepairHumanGear(GuestCalls(ctx, 0x82FAAC18), guest_.base(), human_, false);
  EXPECT_EQ(Calls(0x83006B38), 1u) << "the human has a body now";
}

// The calls come at 0, 1500, 3000, 4500 and 6500 on the manual clock. Those at 1500 and 3000 fall
// within four seconds of the first request, and the one at 4500 carries the mission flag, so two
// requests are expected. The outfit is not resident, hence no apply.
TEST_F(HumanGearRepair, PendingProfileOutfitIsRequestedEveryFourSecondsAtMost) {
  const PPCContext ctx = Context();
  for (int i = 0; i < 3; ++i) {
    RepairHumanGear(GuestCalls(ctx, 0x82FAAC18), guest_.base(), human_, false);
    fixtures::ManualClock::Advance(1500);
  }
  RepairHumanGear(GuestCalls(ctx, 0x82FAAC18), guest_.base(), human_, true);  // a mission: never
  fixtures::ManualClock::Advance(2000);
  RepairHumanGear(GuestCalls(ctx, 0x82FAAC18), guest_.base(), human_, false);
  EXPECT_EQ(Calls(0x83006B38), 0u);
  EXPECT_EQ(Calls(0x832F43C0), 2u);
  EXPECT_EQ(FindDouble(0x832F43C0)->calls().at(0).r3.u32, slots_.outfit[0]);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_QOL_GEAR human={:08X} profile outfit pending; requested slot 0", human_)), 2u);
}

// One request for slot 0 must reach the game twice: first as the game made it, then for slot 1
// from the hook. The double copies the record's fields during each call, because they are put back
// before the hook returns.
TEST_F(PartnerLooks, AiOutfitRequestServesSlotOneWithAlphaDefaultsInBravoMode) {
  struct Seen {
    uint32_t slot, outfit, tattoo, stack;
    uint64_t lr;
  };
  std::vector<Seen> seen;
  FindDouble(0x832E8958)->Program([&](PPCContext& ctx, uint8_t*) {
    seen.push_back({ctx.r4.u32, guest_.ReadU32(record_ + 0x50), guest_.ReadU32(record_ + 0x64), ctx.r1.u32, ctx.lr});
  });
  for (const uint8_t bravo : {1, 0}) {
    BravoMode.store(bravo);
    seen.clear();
    PPCContext ctx = Context();
    ctx.r3.u64 = slots_.manager;
    ctx.r4.u64 = 0;
    sub_832E8958(ctx, guest_.base());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].slot, 1u);
    EXPECT_EQ(seen[1].stack, Context().r1.u32 - 512);
    EXPECT_EQ(seen[1].lr, 0x832E8958u) << "the hook's own address, not its caller";
    // In Bravo mode the fields at +0x50 and +0x64 temporarily hold the values from +0x4C and
    // +0x60, seen as A04C and A060. With the mode off they keep their own A050 and A064.
    EXPECT_EQ(seen[1].outfit, bravo != 0 ? 0xA04Cu : 0xA050u);
    EXPECT_EQ(seen[1].tattoo, bravo != 0 ? 0xA060u : 0xA064u);
    // The substitution must not outlive the call: the record is shared game data and later readers
    // expect its own defaults.
    EXPECT_EQ(guest_.ReadU32(record_ + 0x50), 0xA050u);
    EXPECT_EQ(guest_.ReadU32(record_ + 0x64), 0xA064u);
  }
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_AI_OUTFIT slot 1 applied with Alpha defaults, manager={:08X}: {:08X}[vt={:08X} slot=0]",
                  slots_.manager, slots_.tattoo[0], 0x82AA9B30)));

  // A request that the game itself makes for slot 1 goes through once. Without this exception the
  // hook would add a second, redundant apply of the same slot.
  PPCContext game_slot_one = Context();
  game_slot_one.r4.u64 = 1;
  seen.clear();
  sub_832E8958(game_slot_one, guest_.base());
  EXPECT_EQ(seen.size(), 1u);
}

// The player's flags on a page that takes no store: the slot's info is put back before
// the game's mesh apply, which sees neither changed.
TEST_F(PartnerLooks, CutsceneMaskMeshChangesTheInfoAndTheFlagsOrNeither) {
  const uint32_t partner = players_.Player(1);
  guest_.WriteU8(partner + 0x459, 0x41);
  guest_.WriteU32(slots_.mask[1] + 0x124, 0x5151);
  // The default mask is resident, so the hook has a replacement and would normally edit both the
  // slot and the flags. The failing store to the flags is then what stops it.
  resident_ = {0xA048};
  uint32_t info_seen = 0;
  FindDouble(0x832EE030)->Program([&](PPCContext&, uint8_t*) { info_seen = guest_.ReadU32(slots_.mask[1] + 0x124); });
  // Reads of the page still work, so the hook can plan its edit and fails just at the store. Write
  // access is given back right after the call.
  guest_.Protect(partner & ~0xFFFu, 0x1000, fixtures::PageAccess::kReadOnly);
  PPCContext ctx = Context();
  ctx.r4.u64 = partner;
  sub_832EE030(ctx, guest_.base());
  guest_.Protect(partner & ~0xFFFu, 0x1000, fixtures::PageAccess::kReadWrite);
  EXPECT_EQ(Calls(0x832EE030), 1u);
  EXPECT_EQ(info_seen, 0x5151u);
  EXPECT_EQ(guest_.ReadU32(slots_.mask[1] + 0x124), 0x5151u);
  EXPECT_EQ(guest_.ReadU8(partner + 0x459), 0x41);
}

// The hook returns while the mutex is still held, so it cannot be waiting for it: it passes the
// game's request on and gives up slot 1 for this time. The zero count shows that no asset was
// looked up for it either.
TEST_F(PartnerLooks, AiOutfitRequestLeavesSlotOneWhileTheGearCodeRuns) {
  {
    const gear_scene::GearMutexHeldElsewhere held;
    PPCContext ctx = Context();
    sub_832E8958(ctx, guest_.base());
  }
  EXPECT_EQ(Calls(0x832E8958), 1u);
  EXPECT_EQ(Calls(0x832EB590), 0u);
}

// The flag at +0x348 is hidden by the player query, not by the handler itself: the handler hook
// marks that a handler is running, the query clears the flag of the partner it returns, and the
// handler hook restores it at the end. The double issues its queries from inside the handler to
// follow that path.
TEST_F(PartnerLooks, CutsceneHandlerHidesPartnerFlagsOnItsOwnThreadOnly) {
  const uint32_t partner = players_.Player(1);
  std::vector<uint8_t> seen_flags;
  FindDouble(0x82FAB258)->Program([&](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = queried_; });
  FindDouble(0x832F3F28)->Program([&](PPCContext& ctx, uint8_t* base) {
    // The partner is returned twice on purpose. The second time its flag is already 0, and saving
    // that as the original would make the restore write 0 instead of 1. The last entry is 4 past
    // player 2, an address that is no player's start.
    for (const uint32_t player : {players_.Player(0), partner, partner, players_.Player(2) + 4}) {
      queried_ = player;
      PPCContext query = ctx;
      sub_82FAB258(query, base);
    }
    seen_flags.push_back(guest_.ReadU8(partner + 0x348));
  });
  const uint32_t event = objects_.Allocate(8);
  struct Case {
    uint32_t event;
    uint8_t flag_inside;
    bool phase;
  };
  // Two events hide the flag and one of them also leaves the mask phase on; the unrelated id does
  // neither. This matches the two handler lines expected in the log for three calls.
  const Case cases[] = {{0xDE001442, 0, false}, {0x12345678, 1, false}, {0xB06AD19C, 0, true}};
  for (const Case& c : cases) {
    guest_.WriteU32(event + 4, c.event);
    PPCContext ctx = Context();
    ctx.r4.u64 = event;
    sub_832F3F28(ctx, guest_.base());
    EXPECT_EQ(seen_flags.back(), c.flag_inside) << std::hex << c.event;
    EXPECT_EQ(guest_.ReadU8(partner + 0x348), 1) << "restored";
    EXPECT_EQ(CutsceneMaskPhase.load(), c.phase);
  }
  EXPECT_EQ(Calls(0x832F3F28), 3u);
  EXPECT_EQ(log_.Count("QZ7_CUTSCENE_MASK handler entity="), 2u);
  // The last event left the phase set, so this also shows that the phase alone does not hide the
  // flag: a query made outside a handler leaves it at 1.
  PPCContext outside = Context();
  queried_ = partner;
  sub_82FAB258(outside, guest_.base());
  EXPECT_EQ(guest_.ReadU8(partner + 0x348), 1);
}

// Bit 0x40 of the byte at +0x459 marks a player as not Bravo's. The hook clears it for the bravo
// slot's player (41 to 01) and sets it for the other one (01 to 41), for the duration of the
// game's call. The partner and the human start with the opposite values so that both changes are
// visible.
TEST_F(PartnerLooks, CutsceneMaskMeshOfTheBravoSlotWearsTheResidentMask) {
  const uint32_t partner = players_.Player(1);
  const uint32_t human = players_.Player(0);
  guest_.WriteU8(partner + 0x459, 0x41);
  guest_.WriteU8(human + 0x459, 0x01);
  guest_.WriteU32(slots_.mask[1] + 0x124, 0x5151);
  guest_.WriteU32(slots_.mask[0] + 0x124, 0x5050);
  struct Seen {
    uint32_t info1, info0;
    uint8_t partner_flags, human_flags;
  };
  std::vector<Seen> seen;
  FindDouble(0x832EE030)->Program([&](PPCContext&, uint8_t*) {
    seen.push_back({guest_.ReadU32(slots_.mask[1] + 0x124), guest_.ReadU32(slots_.mask[0] + 0x124),
                    guest_.ReadU8(partner + 0x459), guest_.ReadU8(human + 0x459)});
  });
  const auto apply = [&](uint32_t player) {
    PPCContext ctx = Context();
    ctx.r4.u64 = player;
    ctx.r5.u64 = 0x40BB0000;
    sub_832EE030(ctx, guest_.base());
  };

  apply(partner);  // Bravo mode off: the partner is the bravo slot; its default mask is not resident
  // The double appends to seen whenever the game's function is reached, so an empty vector means
  // the hook skipped the call.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(
      log_.Contains(fmt::format("player={:08X} soldier={:08X} partner flags=41->01 object={:08X} "
                                "info=00005151->00000000 ai_mask=0000A048 skipped (default mesh kept)",
                                partner, players_.Soldier(1), slots_.mask[1])));

  // Both masks are resident from here on, so the next two applies differ by the stored equipment
  // alone: first the default A048 is worn, then the equipped 0x77 takes precedence.
  guest_.WriteU32(Asset(0x77) + 8, 0x77);
  resident_ = {0xA048, 0x77};
  apply(partner);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(FindDouble(0x82EEB0A8)->calls().back().lr, 0x832EE030u) << "the hook's own address, not its caller";
  EXPECT_EQ(seen[0].info1, Asset(0xA048));
  EXPECT_EQ(seen[0].partner_flags, 0x01);

  PartnerEquipment.Store({true, 0x77, 0, 0});
  apply(partner);
  EXPECT_EQ(seen.back().info1, Asset(0x77));

  apply(human);  // not the bravo slot: its own mask, flagged as not Bravo's
  EXPECT_EQ(seen.back().info0, 0x5050u);
  EXPECT_EQ(seen.back().human_flags, 0x41);

  // The bravo slot follows the role, not the player. With the mode on, the human's apply edits
  // mask slot 1, where before it left its own slot 0 as it was.
  BravoMode.store(1);
  apply(human);
  EXPECT_EQ(seen.back().info1, Asset(0x77));
  EXPECT_EQ(seen.back().human_flags, 0x01);
  EXPECT_EQ(guest_.ReadU32(slots_.mask[1] + 0x124), 0x5151u);
  EXPECT_EQ(guest_.ReadU32(slots_.mask[0] + 0x124), 0x5050u);
  EXPECT_EQ(guest_.ReadU8(partner + 0x459), 0x41);
  EXPECT_EQ(guest_.ReadU8(human + 0x459), 0x01);

  // An address that is not a player's still goes to the game. The total of 5 is the six applies
  // less the skipped first one.
  apply(players_.Soldier(1));  // not a player
  EXPECT_EQ(Calls(0x832EE030), 5u);
}

// A second thread's mask mesh apply that starts during this one's and ends after it
// would save this one's temporary info as the slot's own and leave it there.
TEST_F(PartnerLooks, CutsceneMaskMeshEditsOfTwoThreadsDoNotInterleave) {
  const uint32_t partner = players_.Player(1);  // Bravo mode off: the partner is the bravo slot
  guest_.WriteU8(partner + 0x459, 0x41);
  guest_.WriteU32(slots_.mask[1] + 0x124, 0x5151);
  resident_ = {0xA048};
  std::vector<uint32_t> infos_seen;
  const auto apply = [&] {
    PPCContext ctx = Context();
    ctx.r4.u64 = partner;
    sub_832EE030(ctx, guest_.base());
  };
  // The callback reads the slot while a game call is running, so it sees the temporary info. Both
  // calls must see the replacement, and the slot must end at 5151; a restore from a wrongly saved
  // value would leave the replacement's address there.
  OverlappingCalls applies(0x832EE030, apply, [&] { infos_seen.push_back(guest_.ReadU32(slots_.mask[1] + 0x124)); });
  apply();
  applies.FinishSecond();
  EXPECT_EQ(infos_seen, (std::vector<uint32_t>{Asset(0xA048), Asset(0xA048)}));
  EXPECT_EQ(guest_.ReadU32(slots_.mask[1] + 0x124), 0x5151u);
  EXPECT_EQ(guest_.ReadU8(partner + 0x459), 0x41);
}

// Another thread's apply of another player, made while this one's game call runs, does
// what it would do alone: the bravo slot without a resident mask skips the game's call,
// the other slot's player is flagged.
TEST_F(PartnerLooks, CutsceneMaskMeshOfAnotherPlayerDuringAnApplyDoesWhatItWouldAlone) {
  const uint32_t human = players_.Player(0);    // Bravo mode off: not the bravo slot
  const uint32_t partner = players_.Player(1);  // the bravo slot
  guest_.WriteU8(human + 0x459, 0x01);
  guest_.WriteU8(partner + 0x459, 0x41);
  guest_.WriteU32(slots_.mask[0] + 0x124, 0x5050);
  guest_.WriteU32(slots_.mask[1] + 0x124, 0x5151);
  guest_.WriteU32(Asset(0x77) + 8, 0x77);
  const auto apply = [&](uint32_t player) {
    PPCContext ctx = Context();
    ctx.r4.u64 = player;
    sub_832EE030(ctx, guest_.base());
  };
  struct Case {
    const char* name;
    uint32_t first, second;
    std::set<uint32_t> resident;
    uint64_t game_calls;
    uint8_t second_flags_seen;  // by the second's game call
  };
  // In the first case the partner has no resident mask, so its nested apply never reaches the
  // game: one call, and the recorded flags stay 0. In the second the human's nested apply does,
  // which makes two calls and shows its flags as 0x41.
  const Case cases[] = {
      {"partner without a resident mask during the human's", human, partner, {}, 1, 0},
      {"human during the partner's with a resident mask", partner, human, {0x77}, 2, 0x41},
  };
  PartnerEquipment.Store({true, 0x77, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resident_ = c.resident;
    FindDouble(0x832EE030)->Reset();
    uint8_t second_flags = 0;
    bool inside_first = false;
    FindDouble(0x832EE030)->Program([&](PPCContext&, uint8_t*) {
      if (inside_first) {
        second_flags = guest_.ReadU8(c.second + 0x459);
        return;
      }
      // Set before the thread starts, so the nested call takes the branch above instead of
      // starting a third apply.
      inside_first = true;
      // Joining inside the first game call means the second apply must finish while the first is
      // still in progress. A hook that made it wait for the first to end would hang here.
      std::thread(apply, c.second).join();
    });
    apply(c.first);
    EXPECT_EQ(Calls(0x832EE030), c.game_calls);
    EXPECT_EQ(second_flags, c.second_flags_seen);
    EXPECT_EQ(guest_.ReadU32(slots_.mask[0] + 0x124), 0x5050u);
    EXPECT_EQ(guest_.ReadU32(slots_.mask[1] + 0x124), 0x5151u);
    EXPECT_EQ(guest_.ReadU8(human + 0x459), 0x01);
    EXPECT_EQ(guest_.ReadU8(partner + 0x459), 0x41);
  }
}

// Stops a mask apply between its flags and its slot's info until an apply on another
// thread has stored its edit into the slot, then holds that one a millisecond more before
// it records the edit, so a read of the info that does not wait for the record comes
// first. The pages are served as a runtime serves the pages it watches, ahead of the
// toolkit's fault handler: the no-access page of the slot manager's global stops the
// reader at its first read, the read-only page of the slot's info the writer at its first
// store, which the handler makes itself.
class HeldMaskEdit {
 public:
  // The events are member initializers and exist before this body runs. The pointer is stored
  // before the handler is registered, so the first fault it serves already finds its object.
  HeldMaskEdit(GuestMemory& guest, uint32_t global, uint32_t info, uint32_t edited)
      : guest_(guest), global_(global), info_(info), edited_(edited) {
    held_.store(this);
    handler_ = AddVectoredExceptionHandler(1, &Serve);
  }
  // The handler goes first, since it uses both the pointer and the events released after it.
  ~HeldMaskEdit() {
    RemoveVectoredExceptionHandler(handler_);
    held_.store(nullptr);
    for (const HANDLE event : {reader_held_, stored_, reader_resumed_}) CloseHandle(event);
  }
  HeldMaskEdit(const HeldMaskEdit&) = delete;
  HeldMaskEdit& operator=(const HeldMaskEdit&) = delete;

  // Call it before each round: serving a fault makes that page writable again, so the traps work
  // once per arming. Both pages must be set before the two applies start.
  void Arm() {
    guest_.Protect(info_, 4, fixtures::PageAccess::kReadOnly);
    guest_.Protect(global_, 4, fixtures::PageAccess::kNoAccess);
  }
  // The writer waits here before it applies. If it ran first, it would hit the no-access page
  // itself and take the reader's part.
  bool AwaitReaderHeld() const { return Await(reader_held_); }
  // Rounds in which the reader was held until the writer had stored.
  uint32_t rounds() const { return rounds_.load(); }

 private:
  static constexpr uint32_t kPage = 0x1000;

  // The limit of 20 seconds turns a missed step into a failed wait, and so a lower round count,
  // instead of a hang.
  static bool Await(HANDLE event) { return WaitForSingleObject(event, 20000) == WAIT_OBJECT_0; }
  // Protection works on whole pages, so a fault anywhere on the page belongs to the trap. The
  // subtraction is unsigned: an address below the page wraps to a huge value and fails the single
  // comparison.
  bool OnPageOf(uint32_t address, ULONG_PTR at) const {
    const auto page = reinterpret_cast<ULONG_PTR>(guest_.Host(address & ~(kPage - 1)));
    return at - page < kPage;
  }
  // Runs on the thread that faulted, so waiting in here is what holds that thread. Continuing
  // execution retries the faulting instruction, which is why the page is opened first; faults that
  // are not its own are passed on to the next handler.
  static LONG CALLBACK Serve(EXCEPTION_POINTERS* exception) {
    HeldMaskEdit* const self = held_.load();
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (self == nullptr || record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    const ULONG_PTR at = record.ExceptionInformation[1];
    if (self->OnPageOf(self->global_, at)) {
      self->guest_.Protect(self->global_, 4, fixtures::PageAccess::kReadWrite);
      SetEvent(self->reader_held_);
      // The writer's store has to come from the other thread while this one waits. Only a wait
      // that succeeded counts as a round.
      if (Await(self->stored_)) ++self->rounds_;
      SetEvent(self->reader_resumed_);
      return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Element 0 is 1 for a write. The reader's own loads from the read-only page do not fault.
    if (record.ExceptionInformation[0] == 1 && self->OnPageOf(self->info_, at)) {
      self->guest_.Protect(self->info_, 4, fixtures::PageAccess::kReadWrite);
      // The page must already be writable, or this store would fault inside the handler. The
      // retried instruction then stores again, so edited_ has to be the value the hook itself
      // writes.
      self->guest_.WriteU32(self->info_, self->edited_);
      SetEvent(self->stored_);
      Await(self->reader_resumed_);
      Sleep(1);  // the reader's lead
      return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  // Windows passes a vectored handler no user pointer, so the object is reached through this
  // static. That allows one instance at a time.
  static inline std::atomic<HeldMaskEdit*> held_{nullptr};
  GuestMemory& guest_;
  const uint32_t global_, info_, edited_;
  // The three events reset themselves after releasing one waiter, so a completed round leaves them
  // unsignalled for the next one.
  const HANDLE reader_held_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE stored_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE reader_resumed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<uint32_t> rounds_{0};
  PVOID handler_ = nullptr;
};

// Alone in its process: it counts cutscene mask lines, which stop at 256.
class CutsceneMaskInfo : public PartnerLooks {};

// An apply plans from the partner's mask slot info while an apply of the partner on
// another thread has stored its edit there and not yet recorded it: the plan waits for
// the record and reads the slot's own info, never the edit.
TEST_F(CutsceneMaskInfo, AnApplyReadsTheSlotsOwnInfoWhileAnotherStoresItsEdit) {
  // Two applies a round give 64 log lines, well under the 256 at which the lines stop, so the
  // count below is exact.
  constexpr uint32_t kRounds = 32;
  const uint32_t partner = players_.Player(1);  // Bravo mode off: the partner is the bravo slot
  const uint32_t info = slots_.mask[1] + 0x124;
  guest_.WriteU8(partner + 0x459, 0x41);
  guest_.WriteU32(info, 0x5151);
  resident_ = {0xA048};
  const auto apply = [&] {
    PPCContext ctx = Context();
    ctx.r4.u64 = partner;
    sub_832EE030(ctx, guest_.base());
  };
  constexpr uint32_t kSlotManagerGlobal = 0x841BC770;
  HeldMaskEdit held(guest_, kSlotManagerGlobal, info, Asset(0xA048));
  for (uint32_t round = 0; round < kRounds; ++round) {
    held.Arm();
    std::thread writer([&] {
      if (held.AwaitReaderHeld()) apply();
    });
    // This thread is the reader: it stops at the slot manager's global until the writer's edit is
    // in the slot, and then goes on to read the info.
    apply();
    writer.join();
  }
  EXPECT_EQ(held.rounds(), kRounds);
  // A plan logs the info it read and the one it will store. Reading 5151 on the left in all 64
  // lines proves that no plan took the other thread's edit for the slot's own value.
  const std::string own_info = fmt::format("object={:08X} info=00005151->{:08X}", slots_.mask[1], Asset(0xA048));
  EXPECT_EQ(log_.Count(own_info), 2 * kRounds)
      << log_.Count(fmt::format("info={:08X}->", Asset(0xA048))) << " plans read the edit";
  EXPECT_EQ(guest_.ReadU32(info), 0x5151u);
  EXPECT_EQ(guest_.ReadU8(partner + 0x459), 0x41);
}

// Alone in its process: each cutscene mask line kind stops at 256.
class CutsceneMaskLines : public PartnerLooks {};

// Each pass produces one handler line and one mesh line, 300 of each, and both kinds stop at 256
// separately. The handler's call count still reaches 300: the limit silences the log, not the
// hook.
TEST_F(CutsceneMaskLines, EachKindStopsAt256Lines) {
  const uint32_t event = objects_.Allocate(8);
  guest_.WriteU32(event + 4, 0xDE001442);
  for (int i = 0; i < 300; ++i) {
    PPCContext handler = Context();
    handler.r4.u64 = event;
    sub_832F3F28(handler, guest_.base());
    PPCContext mesh = Context();
    mesh.r4.u64 = players_.Player(1);
    sub_832EE030(mesh, guest_.base());
  }
  EXPECT_EQ(log_.Count("QZ7_CUTSCENE_MASK handler entity="), 256u);
  EXPECT_EQ(log_.Count("QZ7_CUTSCENE_MASK entity="), 256u);
  EXPECT_EQ(Calls(0x832F3F28), 300u);
}

TEST_F(PartnerLooks, ShaderComponentsAreDumpedOncePerSoldier) {
  const uint32_t soldier = players_.Soldier(0);
  const uint32_t component = fixtures::MeshComponent(objects_, 3);
  const uint32_t mesh = fixtures::MeshOf(guest_, component);
  fixtures::ComponentTable(objects_, soldier, {{component, 12}});
  // Builds an object whose first word names its class and whose word at +0x64 points to the
  // texture array, the two words that decide whether and how it is dumped.
  const auto shader_data = [&](uint32_t class_word, uint32_t textures) {
    const uint32_t data = objects_.Allocate(0x68);
    guest_.WriteU32(data, class_word);
    guest_.WriteU32(data + 0x64, textures);
    return data;
  };
  // Names are cut at the first unprintable byte and after 64 characters.
  const uint32_t names[] = {objects_.String("skin_d"), objects_.String("arm\x01mask"),
                            objects_.String(std::string(70, 'n'))};
  const uint32_t textures = objects_.Array({names[0], names[1], names[2]});
  // Twenty entries exceed what a line lists: the expected text reports count=20 but names sixteen.
  const uint32_t crowded = objects_.Array(std::vector<uint32_t>(20, names[0]));
  const uint32_t data = shader_data(0x82A6D300, textures);
  const uint32_t crowded_data = shader_data(0x82A6D300, crowded);
  guest_.WriteU32(component + 0x0C, data);
  guest_.WriteU32(component + 0x14, shader_data(0x82A6D304, textures));  // another class
  guest_.WriteU32(component + 0x5C, crowded_data);                       // the last word looked at
  guest_.WriteU32(component + 0x60, data);                               // beyond it

  DumpShaderComponents(guest_.base(), soldier, 0);
  // One line each for the soldier's component, the component's words, the mesh slots, and the data
  // found at +C and +5C. The object at +14 fails the class check and the word at +60 lies past the
  // range.
  EXPECT_EQ(log_.Count("QZ7_SHADERCOMP"), 5u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_SHADERCOMP human soldier={:08X}: [0] component={:08X} mesh={:08X} slots=3",
                                        soldier, component, mesh)));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_SHADERCOMP human component {:08X}: +0=00000000 +4=00000000 +8=00000000 +C={:08X} +10={:08X}", component,
      data, mesh)));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_SHADERCOMP human slots {:08X}: +0={:08X} +4={:08X}", mesh,
                                        guest_.ReadU32(mesh), guest_.ReadU32(mesh + 4))));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_SHADERCOMP human data at component+C = {:08X} DynamicShaderTextures {:08X} count=3: {:08X} \"skin_d\" "
      "{:08X} \"arm\" {:08X} \"{}\"",
      data, textures, names[0], names[1], names[2], std::string(64, 'n'))));
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += fmt::format(" {:08X} \"skin_d\"", names[0]);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_SHADERCOMP human data at component+5C = {:08X} DynamicShaderTextures "
                                        "{:08X} count=20:{}",
                                        crowded_data, crowded, sixteen)));

  // The human was dumped above and must not appear again. The partner is new, so it gets its
  // heading line, with no component lines to follow.
  log_.Clear();
  DumpShaderComponents(guest_.base(), soldier, players_.Soldier(1));
  EXPECT_EQ(log_.Count("QZ7_SHADERCOMP"), 1u) << "the human once; the partner has no components";
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_SHADERCOMP partner soldier={:08X}:", players_.Soldier(1))));
}

// The double returns the game's answer and the hook rewrites r3 afterwards. In Bravo mode the
// human's and the partner's answers are inverted, 1 to 0 and 0 to 1, while player 2 keeps either
// answer.
TEST_F(PartnerLooks, NametagsShowTheSwappedRolesInBravoMode) {
  struct Case {
    size_t player;
    uint8_t bravo;
    uint64_t game;
    uint64_t shown;
  };
  const Case cases[] = {{0, 0, 1, 1}, {1, 0, 0, 0}, {0, 1, 1, 0}, {1, 1, 0, 1}, {2, 1, 0, 0}, {2, 1, 1, 1}};
  for (const Case& c : cases) {
    BravoMode.store(c.bravo);
    FindDouble(0x834ABB58)->Program([&](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = c.game; });
    PPCContext ctx = Context();
    ctx.r3.u64 = players_.Player(c.player);
    sub_834ABB58(ctx, guest_.base());
    EXPECT_EQ(ctx.r3.u64, c.shown) << c.player << " bravo " << int(c.bravo);
  }
  // Only the two cases whose answer changed are logged; the four that pass through leave no line.
  EXPECT_EQ(log_.Count("QZ7_NAMETAG"), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_NAMETAG player={:08X} partner alpha 0 -> 1", players_.Player(1))));
}

}  // namespace
