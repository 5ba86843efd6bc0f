/*
 * Checks which mesh and outfit calls on a visual component are written to the log, and that the
 * hooked game functions still run in either case. A traced packet opens a window in which nested
 * binds, clears and applies are logged against its component; a global flag lets clears and
 * applies be logged without a packet. The fixture puts doubles behind four hooks, and HandleInside
 * makes the packet double call the other three, as nested game code would. Budgets last for the
 * whole process, so a test's result can depend on what was logged before it.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "soldier_observer/soldier_observer.h"

// Run with QZ7_SOLDIER_TRACE set; the budget suite in a process of its own.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using fixtures::PacketItem;
using rex::translated::FindDouble;

// In order: packet handling, mesh bind, outfit clear and outfit apply. The tests use this list to
// program and reset the doubles together and to check that the hooks pass their calls on.
constexpr uint32_t kHooked[] = {0x830064E8, 0x830A0CC0, 0x83004BD0, 0x83006B38};

class VisualTrace : public testing::Test {
 protected:
  VisualTrace() : objects_(guest_, 0x41000000, 0x80000) {
    for (const uint32_t address : kHooked) FindDouble(address)->Program();
    mesh_ = objects_.Named(0x82A23CB4, "qz7_assets/characters/primary/bravo/bravo_Mesh");
    weapon_ = objects_.Named(0x82A23CB4, "qz7_assets/weapons/rifle_Mesh");
    // The values reappear in the text built by State: soldier 40ABC000, two mesh resources 11 and
    // 22, limits 3/4, outfit enabled 1, outfit mesh 2 and outfit 55.
    component_ = fixtures::VisualComponent(objects_, {0x40ABC000, {0x11, 0x22}, {3, 4}, 1, 2, 0x55});
    outfit_ = objects_.Named(0x82A7C0CC, "QZ7_Customization/Outfits/Outfit_02");
  }
  ~VisualTrace() override {
    for (const uint32_t address : kHooked) FindDouble(address)->Reset();
    // The flag is global, so leaving it set would make clears and applies in the next test count
    // as traced.
    ScavengeCustomizeActive.store(false);
  }

  // The packet handler's game code binds a mesh and clears and applies an outfit.
  void HandleInside(uint32_t packet) {
    FindDouble(0x830064E8)->Program([&](PPCContext& ctx, uint8_t* base) {
      // Each nested call gets its own copy of the context, so its register changes do not reach
      // the packet call. The bind has its own lr, 0x83006600; clear and apply keep 0x83100040 from
      // the packet, which is why their log lines name that caller.
      PPCContext bind = ctx;
      bind.r3.u64 = 0x41070000;
      bind.r4.u64 = mesh_;
      bind.lr = 0x83006600;
      sub_830A0CC0(bind, base);
      PPCContext clear = ctx;
      sub_83004BD0(clear, base);
      PPCContext apply = ctx;
      apply.r4.u64 = outfit_;
      sub_83006B38(apply, base);
    });
    PPCContext ctx{};
    ctx.r3.u64 = component_;
    ctx.r4.u64 = packet;
    ctx.lr = 0x83100040;
    sub_830064E8(ctx, guest_.base());
  }
  // Builds the expected state line for a label. The component keeps the start of its mesh list at
  // +352 and the end at +356, with 4-byte entries, so two meshes put the end 8 bytes after the
  // start.
  std::string State(std::string_view label) const {
    const uint32_t meshes = guest_.ReadU32(component_ + 352);
    return fmt::format(
        "QZ7_CLIENT_VISUAL_STATE {} component={:08X} soldier=40ABC000 caller=83100040 begin={:08X} end={:08X} "
        "limits=3/4 outfit_enabled=1 outfit_mesh=2 outfit=00000055 meshes: [{:08X} resource=00000011] [{:08X} "
        "resource=00000022]",
        label, component_, meshes, meshes + 8, guest_.ReadU32(meshes), guest_.ReadU32(meshes + 4));
  }

  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
  uint32_t mesh_, weapon_, component_, outfit_;
};

// The order of the lines matters: the state before comes first, then the packet and its items,
// then whatever the nested calls log, and last the state after. The weapon in slot 0 is listed
// too, since one character mesh is enough to trace the whole packet.
TEST_F(VisualTrace, CharacterPacketTracesItsItemsAndWhatHappensWhileItIsHandled) {
  const uint32_t packet = fixtures::VisualPacket(objects_, {{weapon_, 7, 0x01}, {mesh_, 0xA, 0x80}}, 0x1234);
  HandleInside(packet);
  EXPECT_EQ(
      log_.texts(),
      (std::vector<std::string>{
          State("packet-before"),
          fmt::format("QZ7_CLIENT_VISUAL_PACKET component={:08X} packet={:08X} flags=00001234", component_, packet),
          fmt::format("QZ7_CLIENT_VISUAL_ITEM component={:08X} slot=0 asset={:08X} "
                      "name=qz7_assets/weapons/rifle_Mesh variation=00000007 flags=01",
                      component_, weapon_),
          fmt::format("QZ7_CLIENT_VISUAL_ITEM component={:08X} slot=1 asset={:08X} "
                      "name=qz7_assets/characters/primary/bravo/bravo_Mesh variation=0000000A flags=80",
                      component_, mesh_),
          fmt::format("QZ7_CLIENT_VISUAL_BIND component={:08X} mesh=41070000 asset={:08X} "
                      "name=qz7_assets/characters/primary/bravo/bravo_Mesh caller=83006600",
                      component_, mesh_),
          State("outfit-clear-before"),
          State("outfit-clear-after"),
          fmt::format("QZ7_CLIENT_OUTFIT_APPLY component={:08X} info={:08X} "
                      "name=QZ7_Customization/Outfits/Outfit_02 caller=83100040",
                      component_, outfit_),
          State("outfit-apply-before"),
          State("outfit-apply-after"),
          State("packet-after"),
      }));
  for (const uint32_t address : kHooked) EXPECT_EQ(FindDouble(address)->call_count(), 1u) << std::hex << address;

  log_.Clear();
  // The same bind as before, but with no packet being handled there is no component to log it
  // against.
  PPCContext bind{};
  bind.r4.u64 = mesh_;
  sub_830A0CC0(bind, guest_.base());  // outside the packet
  EXPECT_TRUE(log_.texts().empty());
}

// Handling a packet inside another must put the outer component back afterwards; otherwise the
// outer bind would be logged against the inner component or not at all.
TEST_F(VisualTrace, NestedPacketGivesTheTracedComponentBack) {
  const uint32_t inner_component = fixtures::VisualComponent(objects_, {});
  const uint32_t packet = fixtures::VisualPacket(objects_, {{mesh_, 0, 0}}, 0);
  FindDouble(0x830064E8)->Program([&](PPCContext& ctx, uint8_t* base) {
    // The inner call carries a different component, so the nesting stops after one level.
    if (ctx.r3.u32 == component_) {
      PPCContext nested = ctx;
      nested.r3.u64 = inner_component;
      sub_830064E8(nested, base);
    }
    PPCContext bind{};
    bind.r4.u64 = mesh_;
    sub_830A0CC0(bind, base);
  });
  PPCContext ctx{};
  ctx.r3.u64 = component_;
  ctx.r4.u64 = packet;
  sub_830064E8(ctx, guest_.base());
  const auto texts = log_.texts();
  std::vector<std::string> binds;
  std::copy_if(texts.begin(), texts.end(), std::back_inserter(binds),
               [](const std::string& text) { return text.rfind("QZ7_CLIENT_VISUAL_BIND", 0) == 0; });
  ASSERT_EQ(binds.size(), 2u);
  // The inner bind comes first because the nested packet finishes before the outer one reaches its
  // own bind. The 41 characters are 33 of fixed text and the 8 hex digits of the component.
  EXPECT_EQ(binds[0].substr(0, 41), fmt::format("QZ7_CLIENT_VISUAL_BIND component={:08X}", inner_component));
  EXPECT_EQ(binds[1].substr(0, 41), fmt::format("QZ7_CLIENT_VISUAL_BIND component={:08X}", component_));
}

TEST_F(VisualTrace, OtherPacketsAreNotTraced) {
  // The empty slot 1 ends the search, so the character mesh in slot 2 is not found. The second
  // packet address is unreadable and must be passed on untraced.
  HandleInside(fixtures::VisualPacket(objects_, {{weapon_, 1, 0}, {0, 0, 0}, {mesh_, 0, 0}}, 0));
  HandleInside(0x50000000);
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(FindDouble(0x830064E8)->call_count(), 2u);
}

// A packet is traced when one of its first 16 assets, up to the first empty slot, is
// named under "qz7_assets/characters/primary/". The word after the last slot is the
// first variation word.
TEST_F(VisualTrace, OnlyACharacterMeshAmongTheSixteenSlotsTracesThePacket) {
  const auto named = [&](std::string_view name) { return objects_.Named(0x82A23CB4, name); };
  std::vector<PacketItem> fifteen_weapons(15, {weapon_, 0, 0});
  std::vector<PacketItem> last_slot = fifteen_weapons;
  last_slot.push_back({mesh_, 0, 0});
  std::vector<PacketItem> full = fifteen_weapons;
  full.push_back({weapon_, 0, 0});
  // With all 16 slots filled, the mesh address sits in the word right behind them. A search that
  // went one slot too far would take it for an asset and trace the packet.
  full[0].variation = mesh_;
  const struct {
    const char* why;
    std::vector<PacketItem> items;
    bool traced;
  } cases[] = {
      {"mesh in the last slot", last_slot, true},
      {"mesh after the last slot", full, false},
      {"the prefix alone", {{named("qz7_assets/characters/primary/"), 0, 0}}, true},
      {"prefix without its slash", {{named("qz7_assets/characters/primary"), 0, 0}}, false},
      {"another folder as long", {{named("qz7_assets/characters/primarx/bravo_Mesh"), 0, 0}}, false},
      {"no slash after the folder", {{named("qz7_assets/characters/primary_bravo_Mesh"), 0, 0}}, false},
      {"the prefix further in", {{named("x/qz7_assets/characters/primary/bravo_Mesh"), 0, 0}}, false},
  };
  for (const auto& c : cases) {
    log_.Clear();
    PPCContext ctx{};
    ctx.r3.u64 = component_;
    ctx.r4.u64 = fixtures::VisualPacket(objects_, c.items, 0);
    sub_830064E8(ctx, guest_.base());
    EXPECT_EQ(log_.Contains("QZ7_CLIENT_VISUAL_PACKET"), c.traced) << c.why;
  }
  EXPECT_EQ(FindDouble(0x830064E8)->call_count(), std::size(cases));
}

// The same apply is made twice, with the flag off and then on, and just the second is logged. The
// recorded registers show that tracing hands the stack pointer in r1 and the outfit in r4 to the
// game function unchanged.
TEST_F(VisualTrace, OutfitAppliesOfAScavengeDataAreTracedWithoutPacket) {
  PPCContext apply{};
  apply.r1.u64 = 0x7000F000;
  apply.r3.u64 = component_;
  apply.r4.u64 = outfit_;
  sub_83006B38(apply, guest_.base());
  EXPECT_TRUE(log_.texts().empty());
  ScavengeCustomizeActive.store(true);
  sub_83006B38(apply, guest_.base());
  EXPECT_EQ(log_.Count("QZ7_CLIENT_OUTFIT_APPLY"), 1u);
  const auto calls = FindDouble(0x83006B38)->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].r1.u64, 0x7000F000u);
  EXPECT_EQ(calls[1].r4.u32, outfit_);
}

TEST_F(VisualTrace, MeshListsOfMoreThanSixteenOrBackwardsAreLeftOut) {
  ScavengeCustomizeActive.store(true);
  const uint32_t meshes = guest_.ReadU32(component_ + 352);
  // An end of +68 means 68 / 4 = 17 entries, one over the limit, and -4 puts the end before the
  // start. In both cases the state line is still written, but stops after "meshes:".
  for (const uint32_t end : {meshes + 68, meshes - 4}) {
    guest_.WriteU32(component_ + 356, end);
    PPCContext clear{};
    clear.r3.u64 = component_;
    sub_83004BD0(clear, guest_.base());
  }
  const auto texts = log_.texts();
  // Two clears, each with a line before and a line after.
  ASSERT_EQ(texts.size(), 4u);
  for (const std::string& text : texts) EXPECT_EQ(text.substr(text.size() - 7), "meshes:");
}

TEST_F(VisualTrace, UntracedClearsAndAppliesTakeNoTicketOfTheirBudget) {
  // 257 is one more than the budget of 256, so if untraced calls used it up, nothing would be left
  // for the traced packet below.
  for (int i = 0; i < 257; ++i) {
    PPCContext clear{};
    clear.r3.u64 = component_;
    sub_83004BD0(clear, guest_.base());
    PPCContext apply = clear;
    apply.r4.u64 = outfit_;
    sub_83006B38(apply, guest_.base());
  }
  EXPECT_TRUE(log_.texts().empty());
  HandleInside(fixtures::VisualPacket(objects_, {{mesh_, 0, 0}}, 0));
  EXPECT_EQ(log_.Count("outfit-clear-before"), 1u);
  EXPECT_EQ(log_.Count("QZ7_CLIENT_OUTFIT_APPLY"), 1u);
}

TEST_F(VisualTrace, AtMost256PacketsClearsAndAppliesPerProcess) {
  const uint32_t packet = fixtures::VisualPacket(objects_, {{mesh_, 0, 0}}, 0);
  // The last four packets find the budget used up. They are still handled, but open no traced
  // window, so their binds, clears and applies are not logged either.
  for (int i = 0; i < 260; ++i) HandleInside(packet);
  EXPECT_EQ(log_.Count("QZ7_CLIENT_VISUAL_PACKET"), 256u);
  EXPECT_EQ(log_.Count("QZ7_CLIENT_VISUAL_BIND"), 256u);
  EXPECT_EQ(log_.Count("outfit-clear-before"), 256u);
  EXPECT_EQ(log_.Count("QZ7_CLIENT_OUTFIT_APPLY"), 256u);
  EXPECT_EQ(FindDouble(0x830064E8)->call_count(), 260u);
  // The flag would normally let this apply be logged; the silence shows that applies share one
  // budget, whether they come from a packet or from the flag.
  ScavengeCustomizeActive.store(true);
  log_.Clear();
  PPCContext apply{};
  apply.r3.u64 = component_;
  sub_83006B38(apply, guest_.base());
  EXPECT_TRUE(log_.texts().empty());
}

// Run without QZ7_SOLDIER_TRACE.
class VisualTraceOff : public VisualTrace {};

// Both ways to get traced are present, a character packet and the flag, yet the log stays empty
// while the four game functions each run once.
TEST_F(VisualTraceOff, NothingIsTraced) {
  ScavengeCustomizeActive.store(true);
  HandleInside(fixtures::VisualPacket(objects_, {{mesh_, 0, 0}}, 0));
  EXPECT_TRUE(log_.texts().empty());
  for (const uint32_t address : kHooked) EXPECT_EQ(FindDouble(address)->call_count(), 1u);
}

}  // namespace
