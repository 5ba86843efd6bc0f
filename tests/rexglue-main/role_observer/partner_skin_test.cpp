/*
 * Tests the search for a soldier's component, the partner's skin change and the level load trace,
 * with doubles in place of the game functions. A skin change fetches the customisation asset,
 * prepares a handle on the guest stack, loads the texture into it, binds that to the component and
 * releases the handle; the doubles record this sequence in order_. SetSoldierSkin is called
 * directly in some tests. In others the hook at 832F13C8 starts the change in Bravo mode once the
 * mesh is loaded, and keeps the soldier in SkinnedPartner so that it happens once.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/gear_objects.h"
#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "gear_scene.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"

// Soldier components, the partner's skin and the level load trace. Runs with
// QZ7_SKIN_AI_ALPHA, QZ7_ROLE_TRACE and QZ7_LEVEL_LOAD_TRACE set.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using rex::translated::FindDouble;

// In the order a skin change calls them: asset, prepare, load, bind, release.
constexpr uint32_t kSkinFunctions[] = {0x832EB590, 0x83915F70, 0x82DC5F78, 0x82F772C8, 0x82DBF3A8};

// The human (player 0) and the AI partner (player 1) with their soldiers, the partner's
// components, the customisation asset with the skins at +0x54 and +0x58, and the texture
// manager; the game's texture load leaves `texture_` in the handle.
class PartnerSkin : public testing::Test {
 protected:
  PartnerSkin() : players_(guest_), objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    guest_.CommitStack();
    players_.Write({{0, 0}, {1, 1}});
    // Table entries stamped from 10 to 20, both included, count as current; the partner's two
    // entries use 12 and 15.
    fixtures::StampPairs(guest_, 10, 20);
    fixtures::TextureManager(objects_, 0x4ABC0000);
    asset_ = objects_.Allocate(0x80);
    guest_.WriteU32(asset_ + 0x54, fixtures::NamedAsset(objects_, "Characters/Skins/Alpha_Skin"));
    guest_.WriteU32(asset_ + 0x58, fixtures::NamedAsset(objects_, "Characters/Skins/Bravo_Skin"));
    component_ = fixtures::MeshComponent(objects_, 3);
    // The first entry's mesh has 1 slot, too few for a skin, so the search has to go on to
    // component_.
    fixtures::ComponentTable(objects_, Partner(), {{fixtures::MeshComponent(objects_, 1), 12}, {component_, 15}});
    for (const uint32_t address : kSkinFunctions) {
      // The program reads texture_ when it is called, so a test can still change it after the
      // constructor. It also overwrites r3 with the asset or 0xDEAD, which exposes a skin change
      // that leaks a result into the caller's registers.
      FindDouble(address)->Program([this, address](PPCContext& ctx, uint8_t*) {
        order_.push_back(address);
        if (address == 0x82DC5F78) guest_.WriteU32(ctx.r3.u32, texture_);
        ctx.r3.u64 = address == 0x832EB590 ? asset_ : 0xDEAD;
      });
    }
    for (const uint32_t address : {0x832F13C8u, 0x830E4F38u}) {
      // 0xBEEF marks the result of the functions behind the two hooks, to tell it from what the
      // skin calls leave in r3.
      FindDouble(address)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0xBEEF; });
    }
    // A soldier address left over from an earlier test could match this partner and suppress its
    // skin.
    SkinnedPartner.store(0);
  }
  ~PartnerSkin() override {
    // The programs capture this, so they have to be gone before the fixture is.
    for (const uint32_t address : kSkinFunctions) FindDouble(address)->Reset();
    FindDouble(0x832F13C8)->Reset();
    FindDouble(0x830E4F38)->Reset();
    BravoMode.store(0);
  }

  uint32_t Partner() const { return players_.Soldier(1); }
  PPCContext Context() const {
    PPCContext ctx{};
    // The values are not zero, so a register that is lost shows up, and lr differs from the
    // addresses the hooks use for their own calls.
    ctx.r1.u64 = GuestMemory::kStackTop - 0x100;
    ctx.r3.u64 = 0x11;
    ctx.r4.u64 = 0x22;
    ctx.f1.f64 = 1.5;
    ctx.lr = 0x82F00000;
    return ctx;
  }
  GuestMemory guest_;
  fixtures::PlayerLists players_;
  GuestObjects objects_;
  fixtures::LogCapture log_;
  uint32_t asset_ = 0;
  uint32_t component_ = 0;
  uint32_t texture_ = 0x4CCC0000;
  std::vector<uint32_t> order_;  // the game functions called, in order
};

TEST_F(PartnerSkin, FindsTheFirstCurrentComponentWithALoadedMesh) {
  const uint32_t soldier = players_.Soldier(0);
  // The number is the mesh's slot byte. 0 gives a component without a mesh and 0xFF counts as not
  // loaded. The stale one's 5 would satisfy each minimum asked for here if its stamps were
  // current.
  const uint32_t stale = fixtures::MeshComponent(objects_, 5);
  const uint32_t no_mesh = fixtures::MeshComponent(objects_, 0);
  const uint32_t unloaded = fixtures::MeshComponent(objects_, 0xFF);
  const uint32_t loading = fixtures::MeshComponent(objects_, 2);
  const uint32_t loaded = fixtures::MeshComponent(objects_, 4);
  // Stamps 9 and 21 fall just outside 10 to 20, while 10 and 20 themselves are current, so the
  // listing starts at [2] and includes [4].
  fixtures::ComponentTable(objects_, soldier,
                           {{stale, 9}, {stale, 21}, {no_mesh, 10}, {unloaded, 11}, {loading, 20}, {loaded, 13}});
  std::string listing;
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 3, &listing), loaded);
  EXPECT_EQ(listing, fmt::format(" [2] component={:08X} mesh=00000000 slots=255 [3] component={:08X} mesh={:08X} "
                                 "slots=255 [4] component={:08X} mesh={:08X} slots=2 [5] component={:08X} mesh={:08X} "
                                 "slots=4",
                                 no_mesh, unloaded, fixtures::MeshOf(guest_, unloaded), loading,
                                 fixtures::MeshOf(guest_, loading), loaded, fixtures::MeshOf(guest_, loaded)));
  // A minimum of 2 already accepts [4], which comes before the entry with 4 slots. A minimum of 5
  // finds nothing, because 255 is not taken as a slot count.
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 2), loading);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 5), 0u);

  // Stamps count in 16 bits around the wrap; a pair without high, or a soldier without
  // its ready bit, has no current entry.
  fixtures::StampPairs(guest_, 0xFFF0, 0x0010);
  // 0xFFEF is one below the low stamp. 0x0005 lies past the wrap, 21 steps above 0xFFF0 and so
  // within the 32 steps up to 0x0010.
  fixtures::ComponentTable(objects_, soldier, {{loading, 0xFFEF}, {loaded, 0x0005}});
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), loaded);
  fixtures::StampPairs(guest_, 0, 0);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), 0u);
  // A low stamp of 0 is a valid start, unlike a high of 0: 5 lies within 0 to 100, 0xFFEF does
  // not.
  fixtures::StampPairs(guest_, 0, 100);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), loaded);
  // 0xBF has all bits set but 0x40, so that is the ready bit.
  guest_.WriteU8(soldier + 9, 0xBF);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), 0u);

  // The entries up to the table's count and at most 64 of them: an entry right after the
  // last one is not the soldier's.
  const uint32_t table = fixtures::ComponentTable(objects_, soldier, {{stale, 200}});
  // Entries of 32 bytes follow a 16-byte header, with the component at +4 and the stamp at +0x0C.
  // This writes a valid second entry while the table's count stays at one.
  guest_.WriteU32(table + 0x10 + 32 + 4, loaded);
  guest_.WriteU16(table + 0x10 + 32 + 0x0C, 13);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), 0u);
  std::vector<fixtures::ComponentEntry> entries(63, {stale, 200});
  entries.push_back({loaded, 13});
  fixtures::ComponentTable(objects_, soldier, entries);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), loaded) << "the 64th entry";
  // The valid entry moves from index 63 to index 64 and the table now holds 65, so the limit
  // leaves it out and not the count.
  entries.back() = {stale, 200};
  entries.push_back({loaded, 13});
  fixtures::ComponentTable(objects_, soldier, entries);
  EXPECT_EQ(FindSoldierComponent(guest_.base(), soldier, 0), 0u) << "the 65th entry";
}

TEST_F(PartnerSkin, AppliesTheSkinThroughTheGameAndKeepsEveryRegister) {
  PPCContext ctx = Context();
  const PPCContext before = ctx;
  EXPECT_TRUE(SetSoldierSkin(GuestCalls(ctx, 0x82FAAC18), guest_.base(), Partner(), 0x54));
  // Each of the five doubles changes r3, so equal bytes mean that none of it reached the caller's
  // context.
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0);
  // The game functions get a stack pointer 512 bytes below the caller's. The handle sits 384 bytes
  // above that, out of reach of frames that grow downward from it.
  const uint32_t stack = before.r1.u32 - 512;
  const uint32_t handle = before.r1.u32 - 128;
  const PPCContext prepare = FindDouble(0x83915F70)->calls().at(0);
  EXPECT_EQ(prepare.r1.u32, stack);
  EXPECT_EQ(prepare.r3.u32, handle);
  const PPCContext load = FindDouble(0x82DC5F78)->calls().at(0);
  EXPECT_EQ(load.r3.u32, handle);
  EXPECT_EQ(load.r4.u32, 0x4ABC0000u);
  EXPECT_EQ(load.r5.u32, guest_.ReadU32(asset_ + 0x54));
  EXPECT_EQ(load.r6.u32, 0x84286994u);
  EXPECT_EQ(load.r7.u32, 0u);
  // The texture is the word the load left in the handle.
  const PPCContext bind = FindDouble(0x82F772C8)->calls().at(0);
  EXPECT_EQ(bind.r3.u32, component_);
  EXPECT_EQ(bind.r4.u32, 2u);
  EXPECT_EQ(bind.r5.u32, texture_);
  const PPCContext release = FindDouble(0x82DBF3A8)->calls().at(0);
  EXPECT_EQ(release.r3.u32, handle);
  EXPECT_EQ(release.r4.u32, 0u);
  EXPECT_EQ(order_, (std::vector<uint32_t>{0x832EB590, 0x83915F70, 0x82DC5F78, 0x82F772C8, 0x82DBF3A8}));
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_SKIN soldier={:08X} component={:08X} skin={:08X}(Characters/Skins/Alpha_Skin) "
                                "texture=4CCC0000 set",
                                Partner(), component_, guest_.ReadU32(asset_ + 0x54))));
}

TEST_F(PartnerSkin, EmptyHandleIsStillReleasedAndFails) {
  // The load double writes this 0 into the handle. Nothing can be bound then, but the handle was
  // prepared and so still has to be released.
  texture_ = 0;
  const PPCContext ctx = Context();
  EXPECT_FALSE(SetSoldierSkin(GuestCalls(ctx, 0x82FAAC18), guest_.base(), Partner(), 0x58));
  EXPECT_EQ(FindDouble(0x82F772C8)->call_count(), 0u);
  EXPECT_EQ(FindDouble(0x82DBF3A8)->call_count(), 1u);
  EXPECT_TRUE(log_.Contains("texture=00000000 failed"));
}

TEST_F(PartnerSkin, PartnerIsSkinnedOnceItsMeshIsLoadedAndOnlyOnce) {
  BravoMode.store(1);
  // Offset 5 in the mesh is the slot byte; 2 is one short of the 3 a skin needs.
  guest_.WriteU8(fixtures::MeshOf(guest_, component_) + 5, 2);
  const auto update = [&] {
    PPCContext ctx = Context();
    const uint64_t calls = FindDouble(0x832F13C8)->call_count();
    sub_832F13C8(ctx, guest_.base());
    ASSERT_EQ(FindDouble(0x832F13C8)->call_count(), calls + 1);
    EXPECT_EQ(ctx.r3.u64, 0xBEEFu) << "the registers the game function left";
  };
  // The lines come at 0 s and 6 s; 2 s and 4 s are still within 5 s of the first.
  for (int i = 0; i < 4; ++i) {  // at 0, 2, 4 and 6 s
    update();
    fixtures::ManualClock::Advance(2000);
  }
  EXPECT_EQ(log_.Count("QZ7_SKIN not ready: soldier="), 2u) << "one line per 5 s";
  EXPECT_EQ(FindDouble(0x83915F70)->call_count(), 0u);
  EXPECT_EQ(SkinnedPartner.load(), 0u);

  guest_.WriteU8(fixtures::MeshOf(guest_, component_) + 5, 3);
  update();
  // The second update finds the soldier in SkinnedPartner and leaves it alone.
  update();
  EXPECT_EQ(FindDouble(0x82F772C8)->call_count(), 1u);
  EXPECT_EQ(SkinnedPartner.load(), Partner());
  EXPECT_EQ(guest_.ReadU32(asset_ + 0x54), FindDouble(0x82DC5F78)->calls().back().r5.u32) << "Alpha's skin";
  for (const uint32_t address : kSkinFunctions) {
    EXPECT_EQ(FindDouble(address)->calls().back().lr, 0x832F13C8u) << "the hook's own address: " << std::hex << address;
  }

  BravoMode.store(0);
  // With the remembered soldier cleared, the mode is the one thing left that can prevent another
  // skin change.
  SkinnedPartner.store(0);
  update();
  EXPECT_EQ(FindDouble(0x82F772C8)->call_count(), 1u) << "only in Bravo mode";
}

TEST_F(PartnerSkin, NoSkinCallWhileTheGearCodeHoldsItsMutex) {
  BravoMode.store(1);
  {
    const gear_scene::GearMutexHeldElsewhere held;
    PPCContext ctx = Context();
    sub_832F13C8(ctx, guest_.base());
  }
  // The hook passes over the skin instead of waiting for the mutex, and must not mark the soldier
  // as done, or later updates would skip it too.
  EXPECT_EQ(order_, std::vector<uint32_t>{});
  EXPECT_EQ(SkinnedPartner.load(), 0u);
  PPCContext ctx = Context();
  sub_832F13C8(ctx, guest_.base());
  EXPECT_EQ(order_.size(), 5u) << "the next update";
  EXPECT_EQ(SkinnedPartner.load(), Partner());
}

TEST_F(PartnerSkin, UpdateCountLinesAtTheFirstCallAndEvery2000) {
  PPCContext ctx = Context();
  // 4001 calls in a row contain at least two multiples of 2000 wherever the counter starts. From 0
  // the lines are 1, 2000 and 4000; from 5 they are 2000 and 4000.
  for (int i = 0; i < 4001; ++i) sub_832F13C8(ctx, guest_.base());
  std::vector<std::string> counts;
  for (const std::string& line : log_.texts()) {
    if (line.starts_with("QZ7_SKIN update calls=")) counts.push_back(line);
  }
  // The counter lives for the process: this test sees two or three of its lines.
  ASSERT_GE(counts.size(), 2u);
  for (size_t i = 1; i < counts.size(); ++i) {
    // 22 is the length of the prefix up to and including the equals sign.
    const unsigned long calls = std::stoul(counts[i].substr(22));
    EXPECT_EQ(calls % 2000, 0u) << counts[i];
    // The step from the first call's line to the next is 2000 - 1 = 1999; the others are 2000.
    EXPECT_EQ(calls - std::stoul(counts[i - 1].substr(22)), i == 1 && counts[0].ends_with("=1") ? 1999u : 2000u);
  }
}

TEST_F(PartnerSkin, LevelLoadTraceFollowsTheBackChainUpward) {
  const uint32_t top = GuestMemory::kStackTop - 0x1000;
  // Frames at top, top + 0x100, top + 0x200, then a back chain pointing down.
  guest_.WriteU32(top, top + 0x100);
  // A frame's first word points to its caller's frame, and the return address is saved 8 bytes
  // below that caller's frame.
  guest_.WriteU32(top + 0x100 - 8, 0x82E00001);
  guest_.WriteU32(top + 0x100, top + 0x200);
  guest_.WriteU32(top + 0x200 - 8, 0x82E00002);
  // top + 0x80 lies below the frame that names it, so the walk has to end here; following it would
  // lead back down the stack.
  guest_.WriteU32(top + 0x200, top + 0x80);
  // 64 bytes are 16 words, the fields +0 to +3C that the trace prints.
  const uint32_t object = objects_.Allocate(64);
  guest_.WriteU32(object + 4, 0x12345678);
  PPCContext ctx{};
  ctx.r1.u64 = top;
  ctx.r3.u64 = object;
  ctx.lr = 0x82F12345;
  sub_830E4F38(ctx, guest_.base());
  EXPECT_EQ(FindDouble(0x830E4F38)->call_count(), 1u);
  const std::string line = log_.texts().back();
  EXPECT_TRUE(
      line.starts_with(fmt::format("QZ7_LEVEL_LOAD object={:08X} lr=82F12345 bravo=false caller_frames: "
                                   "82E00001 82E00002 fields: +0=00000000 +4=12345678 +8=00000000",
                                   object)))
      << line;
  EXPECT_TRUE(line.ends_with(" +3C=00000000")) << line;

  ctx.r1.u64 = 0x10;  // no frames, unreadable fields
  ctx.r3.u64 = 0xFFFFFFF0;
  // With the call above this makes 41. The trace stops at 32 lines, while the game function has to
  // run for each call.
  for (int i = 0; i < 40; ++i) sub_830E4F38(ctx, guest_.base());
  EXPECT_EQ(log_.Count("QZ7_LEVEL_LOAD"), 32u);
  EXPECT_TRUE(log_.Contains("caller_frames: fields: +0=00000000"));
  EXPECT_EQ(FindDouble(0x830E4F38)->call_count(), 41u);
}

}  // namespace
