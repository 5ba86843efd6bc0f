/*
 * Follows one watched texture, and decals that use textures like it, through the owner hooks and
 * checks the lines logged. Observing a target texture arms the watch. After that the hooks look
 * for the watched object, for target textures, for registered decals or for one texture name. The
 * watch, the decal table and the trace budgets belong to the process while guest memory belongs to
 * a test, so tests rebuild the watched texture at one fixed address and some must run alone. The
 * last tests call the word and block readers directly.
 */
#include "texture_lifetime_trace/owner.h"

#include <gtest/gtest.h>
#include <rex/translated.h>

#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "fixtures/texture_objects.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "toolkit/guest_access.h"

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using rex::translated::FindDouble;

constexpr uint32_t kCaller = 0x82E80020;
constexpr uint32_t kHooked[] = {0x82DCA510, 0x82DC27B0, 0x82EC9830, 0x8301C4F0, 0x82D6F4A0, 0x82EA8058,
                                0x82DC6CD8, 0x82DCAED0, 0x82DC4508, 0x82EC0788, 0x82D12248, 0x82EC07F8};

// With QZ7_MATERIAL_BIND_TRACE, QZ7_TEXTURE_PAYLOAD_TRACE, QZ7_TEXTURE_COPY_TRACE and
// QZ7_TEXTURE_OWNER_TRACE.
class OwnerTrace : public testing::Test {
 protected:
  // The page content is part of what makes a texture a target, so it has to be in this fixture's
  // memory before a texture that points at 0x00700000 is judged.
  OwnerTrace() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    for (const uint32_t address : kHooked) FindDouble(address)->Program();
    fixtures::TargetPage(guest_, 0x00700000);
  }
  ~OwnerTrace() override {
    for (const uint32_t address : kHooked) FindDouble(address)->Reset();
  }

  // The watched texture lives at a fixed address, so that every test's memory holds it.
  static constexpr uint32_t kWatched = 0x40F00000;
  // The allocator starts at kWatched, so its first object, the texture, gets that address. The
  // watched address is shared trace state and is read with the mutex held.
  uint32_t ArmTheWatch() {
    GuestObjects at(guest_, kWatched, 0x1000);
    const uint32_t texture = fixtures::Texture2d(at, {.references = 1, .physical = 0x00700000});
    PPCContext ctx{};
    Qz7ObserveMaterialTexture(ctx, guest_.base(), texture, "Diffuse_Map");
    std::lock_guard lock(TextureTraceMutex());
    return WatchedTextureLocked();
  }
  // Builds the texture again in this test's memory without observing it. The watch goes by
  // address, so the object must be at kWatched once more.
  uint32_t Watched() {
    GuestObjects at(guest_, kWatched, 0x1000);
    return fixtures::Texture2d(at, {.references = 1, .physical = 0x00700000});
  }
  // Has the same payload page as the watched texture but another address: decals and builds accept
  // it, while the traces of the watched object ignore it.
  uint32_t Target() { return fixtures::Texture2d(objects_, {.references = 1, .physical = 0x00700000}); }

  // Calls the hook with the registers `set` gives; its translation returns `returns` in r3.
  template <typename Set>
  PPCContext Call(GuestFunction hook, uint32_t address, Set&& set, uint64_t returns = 0) {
    // Replaces whatever the double was programmed with before. The call count is read only after
    // that, and lr gets its default before the caller's function runs, so that function can set
    // another one.
    FindDouble(address)->Program([returns](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = returns; });
    PPCContext ctx{};
    ctx.lr = kCaller;
    set(ctx);
    const uint64_t calls = FindDouble(address)->call_count();
    hook(ctx, guest_.base());
    EXPECT_EQ(FindDouble(address)->call_count(), calls + 1) << std::hex << address;
    return ctx;
  }
  // Pass a uint32_t here, not an int literal: for an int the template above is the better match,
  // and it would then try to call the number as a function.
  PPCContext Call(GuestFunction hook, uint32_t address, uint32_t r3, uint64_t returns = 0) {
    return Call(hook, address, [r3](PPCContext& ctx) { ctx.r3.u64 = r3; }, returns);
  }

  // A decal registered on a block that holds the target texture.
  uint32_t RegisteredDecal() {
    // Makes a new texture, block, instance and decal each time, so repeated calls fill the decal
    // table instead of finding a decal it already has.
    const uint32_t instance = fixtures::DecalInstance(objects_, fixtures::TextureBlock(objects_, {Target()}));
    const uint32_t decal = fixtures::Decal(objects_, instance);
    Call(sub_8301C4F0, 0x8301C4F0, decal);
    return decal;
  }

  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
};

// No target texture was ever seen: alone in its process.
using TextureOwnerUnarmed = OwnerTrace;

// The inputs are zeros, which would equal a watched address of 0 if a hook compared before
// checking that a watch exists. The remove call uses a link register and a count that give a line
// once a texture is watched and found.
TEST_F(TextureOwnerUnarmed, WithoutAWatchedTextureNothingTriggers) {
  const uint32_t slot = objects_.Allocate(16);  // holds 0
  const uint32_t node = objects_.Allocate(64);
  guest_.WriteU32(node + 16, slot);
  Call(sub_82DC27B0, 0x82DC27B0, node);
  const uint32_t words = objects_.Allocate(16);  // zeros
  Call(sub_82DCAED0, 0x82DCAED0, [&](PPCContext& ctx) {
    ctx.lr = 0x82E840D8;
    ctx.r4.u64 = words;
    ctx.r5.u64 = 4;
  });
  PPCContext bind{};
  bind.r9.u64 = words;
  Qz7ObserveTextureParameter(bind, guest_.base(), 0);
  Call(sub_82DC6CD8, 0x82DC6CD8, words, 0);
  Call(sub_82D6F4A0, 0x82D6F4A0, words);
  EXPECT_TRUE(log_.texts().empty());
}

// The first test of the process arms the watch on a target texture, which stays the
// watched one for the process.
class TextureOwner : public OwnerTrace {
 protected:
  TextureOwner() {
    // A function-local static runs its initializer once, so only the first fixture of the process
    // arms the watch, in its own guest memory. Later fixtures just copy the address.
    static const uint32_t watched = ArmTheWatch();
    watched_ = watched;
  }

  uint32_t watched_ = 0;
};

TEST_F(TextureOwner, DecalsOfTheTargetAreRegisteredOnceAndTheirEventsCounted) {
  ASSERT_EQ(watched_, kWatched);
  const uint32_t other = fixtures::Texture2d(objects_, {.physical = 0x00700000, .word2 = 0});
  guest_.WriteU32(other + 20, 0x02000100);  // another size: not the target
  const uint32_t target = Target();
  // The target is listed twice, yet a registration logs one line, and the entry of another size
  // before it must not end the search.
  const uint32_t block = fixtures::TextureBlock(objects_, {other, target, target});
  const uint32_t instance = fixtures::DecalInstance(objects_, block);
  const uint32_t holder = objects_.Allocate(64);
  // The context is reached from the decal's source through +4 and then +56, and is printed as a
  // signed number: 0xFFFFFFFE shows as -2.
  guest_.WriteU32(holder + 56, 0xFFFFFFFE);
  const uint32_t source = objects_.Allocate(16);
  guest_.WriteU32(source + 4, holder);
  const uint32_t decal = fixtures::Decal(objects_, instance, source);
  // The target right after the stray block's last entry is not in the block.
  const uint32_t stray =
      fixtures::Decal(objects_, fixtures::DecalInstance(objects_, fixtures::TextureBlock(objects_, {other}, target)));
  const uint32_t other_instance = fixtures::DecalInstance(objects_, fixtures::TextureBlock(objects_, {target}));
  // The first word decides whether an object counts as a decal instance. Moved by 4 it no longer
  // does, although the block behind it holds the target.
  guest_.WriteU32(other_instance, fixtures::kDecalInstanceTable + 4);
  const uint32_t other_kind = fixtures::Decal(objects_, other_instance);

  Call(sub_8301C4F0, 0x8301C4F0, stray);
  Call(sub_8301C4F0, 0x8301C4F0, other_kind);
  Call(sub_8301C4F0, 0x8301C4F0, decal);
  Call(sub_8301C4F0, 0x8301C4F0, decal);
  EXPECT_EQ(log_.Count("QZ7_DECAL_REGISTER"), 1u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_REGISTER decal={:08X} instance={:08X} block={:08X} texture={:08X} "
                                   "caller={:08X} decal_words: +0=00000000",
                                   decal, instance, block, target, kCaller)),
            1u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_LOOKUP decal={:08X} instance={:08X} block={:08X} source={:08X} "
                                   "context=-2 after_owner_release=",
                                   decal, instance, block, source)),
            1u);

  // Frees of the decal, its instance and its block are traced; others are not.
  for (const uint32_t address : {decal, instance, block, stray, target}) Call(sub_82D6F4A0, 0x82D6F4A0, address);
  // Five frees give three lines. The stray decal was never registered, and the texture's own
  // address is not one that the free trace looks for.
  EXPECT_EQ(log_.Count("QZ7_DECAL_FREE"), 3u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_FREE address={:08X} caller={:08X} before: +0=82A2CFD8", instance,
                                   kCaller)),
            1u);

  // The decal cache hands the instance back.
  const uint32_t descriptor = objects_.Allocate(128);
  guest_.WriteU32(descriptor + 4, 0x01000000);
  // The hook recognises the instance by what the translation returns in r3, not by an argument.
  // The requested key in the line is the descriptor's address less 16.
  Call(sub_82EC9830, 0x82EC9830, [&](PPCContext& ctx) { ctx.r4.u64 = descriptor; }, instance);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_CACHE instance={:08X} renderer=00000000 descriptor={:08X} "
                                   "parent=00000000 requested_key={:08X} retained_key=00000000",
                                   instance, descriptor, descriptor - 16)),
            1u);

  // Reference events of the instance, and of nothing else.
  EXPECT_TRUE(RecordDecalEvent(guest_.base(), instance, kCaller, "other", 3, false));
  // Reference events belong to the instance; the address of the decal that owns it is refused.
  EXPECT_FALSE(RecordDecalEvent(guest_.base(), decal, kCaller, "add-enter", -1, true));
  Call(sub_82EC07F8, 0x82EC07F8, instance, 2);
  Call(sub_82D12248, 0x82D12248, instance, 0);
  Call(sub_82EC0788, 0x82EC0788, instance, 0);
  Call(sub_82EC0788, 0x82EC0788, decal, 0);
  log_.Clear();
  DecalSnapshot(guest_.base(), "test");
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_TOTAL phase=test object={:08X} add_enter=1 add_return=1 release_enter=1 "
                                   "release_return=1 destructor_enter=1 destructor_return=1",
                                   instance)),
            1u);
  // One direct event plus an enter and a return from each of three hooks make 7. The direct one is
  // named other, and none of the totals counts it. The call on the decal adds nothing.
  EXPECT_EQ(log_.Count("QZ7_DECAL_RECENT phase=test"), 7u);
  // After a release that returns 0 the object may be gone, so its words are given as 0 even though
  // this test's memory still holds the table. The add returned 2, so its line shows the real
  // table.
  EXPECT_TRUE(log_.Contains(fmt::format("operation=release-return original_return=0 vtable=00000000 observed_refs=0")));
  EXPECT_TRUE(log_.Contains(fmt::format("operation=add-return original_return=2 vtable=82A2CFD8")));
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_SNAPSHOT phase=test decal={:08X} instance={:08X} texture={:08X} "
                                   "slot_readable=true slot_now={:08X}",
                                   decal, instance, target, instance)),
            1u);
}

TEST_F(TextureOwner, TheOwnerReleaseOfTheWatchedTextureIsTracedSixteenTimes) {
  const uint32_t texture = Watched();
  const uint32_t slot = objects_.Allocate(16);
  guest_.WriteU32(slot, texture);
  const uint32_t node = objects_.Allocate(64);
  // The hook finds the texture in two steps: the node's word at +16 is the address of the slot,
  // and the slot holds the object.
  guest_.WriteU32(node + 16, slot);
  const uint32_t bundle = objects_.Allocate(512);
  guest_.WriteU32(bundle, 0xB0B0B0B0);
  // The snapshot prints registered decals, so one has to exist before the release for the snapshot
  // to have a line.
  RegisteredDecal();
  FindDouble(0x82DC27B0)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0; });
  // The release runs inside a bundle step.
  FindDouble(0x82DCA510)->Program([&](PPCContext& ctx, uint8_t* base) {
    // The release hook is called while the step hook is still running its translation. That
    // nesting lets the release line name the bundle and the step's link register, neither of which
    // is in the release's own registers.
    PPCContext release{};
    release.r3.u64 = node;
    release.lr = kCaller;
    sub_82DC27B0(release, base);
    ctx.r3.u64 = 0;
  });
  PPCContext step{};
  step.r3.u64 = bundle;
  step.lr = 0x82E11110;
  sub_82DCA510(step, guest_.base());
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_OWNER_BEGIN object={:08X} node={:08X} slot={:08X} "
                                   "callback_lr={:08X} bundle={:08X} bundle_lr=82E11110 node_words: +0=00000000",
                                   texture, node, slot, kCaller, bundle)),
            1u);
  EXPECT_TRUE(log_.Contains("bundle_words: +0=B0B0B0B0 +4=00000000"));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TEXTURE_OWNER_STACK object={:08X} frame=0 module=main", texture)));
  // The double changes neither the slot nor the count, so the values after the call are the
  // earlier ones, the texture and 1.
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_OWNER_END object={:08X} slot={:08X} slot_after={:08X} refs_after=1 "
                                   "original_return=0",
                                   texture, slot, texture)),
            1u);
  EXPECT_TRUE(log_.Contains("QZ7_DECAL_SNAPSHOT phase=bundle-release"));

  // The first parameter bind afterwards takes the snapshot once; a pair logs once.
  const uint32_t parameter = objects_.Allocate(32);
  guest_.WriteU32(parameter + 16, texture);
  const uint32_t binding = objects_.Allocate(800);
  guest_.WriteU32(binding + 716 + 4, 0xB10CB10C);
  log_.Clear();
  // The line is put together from several registers. r9 is the parameter, whose word at +16 is
  // compared with the texture. r31, two bytes past binding + 708, goes with the block word at
  // binding + 716 + 4. r29 less 39 is the entry, 40001000.
  const auto bind = [&](uint32_t given, uint32_t texture_given) {
    PPCContext ctx{};
    ctx.r9.u64 = given;
    ctx.r28.u64 = binding;
    ctx.r31.u64 = binding + 708 + 2;
    ctx.r29.u64 = 0x40001000 + 39;
    Qz7ObserveTextureParameter(ctx, guest_.base(), texture_given);
  };
  bind(parameter, texture);
  // The exact number is left open, because decals registered by earlier tests of the same process
  // can be in the snapshot as well. What counts is that later binds do not add to it.
  const size_t snapshot = log_.Count("QZ7_DECAL_SNAPSHOT phase=first-bind-after-owner-release");
  EXPECT_GE(snapshot, 1u);
  bind(parameter, texture);
  bind(parameter + 4, texture);
  bind(parameter + 8, Target());
  // Two pairs are logged: the repeated first bind adds nothing, parameter + 4 makes a new pair,
  // and the last bind carries a texture that is not the watched one.
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_PARAMETER"), 2u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_PARAMETER object={:08X} owner_released=true binding={:08X} "
                                   "parameter={:08X} matches=true flags={:08X} block=B10CB10C entry=40001000",
                                   texture, binding, parameter, binding + 710)),
            1u);
  EXPECT_EQ(log_.Count("QZ7_DECAL_SNAPSHOT phase=first-bind-after-owner-release"), snapshot);

  // Fifteen more releases are traced, the 17th is not.
  for (int i = 0; i < 16; ++i) Call(sub_82DC27B0, 0x82DC27B0, node);
  // The release inside the bundle step took the first of the 16 traces and its lines were cleared,
  // so 15 are left for these 16 calls. Call checks that the translation ran for the untraced one
  // too.
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_OWNER_END"), 15u);
  // Another slot content: no trace.
  guest_.WriteU32(slot, Target());
  Call(sub_82DC27B0, 0x82DC27B0, node);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_OWNER_BEGIN"), 15u);
}

TEST_F(TextureOwner, TheManagerTracesFindTheWatchedTexture) {
  const uint32_t texture = Watched();
  // Rows {key, object, flags}, sorted by key; right after the table's five a decoy row.
  const uint32_t rows = objects_.Allocate(12 * 6);
  // Row i has the key 0x1000 x (i + 1), so the watched texture is in row 3 under key 0x4000, at
  // rows + 12 x 3 = rows + 36.
  for (uint32_t i = 0; i < 5; ++i) {
    guest_.WriteU32(rows + 12 * i, 0x1000 * (i + 1));
    guest_.WriteU32(rows + 12 * i + 4, i == 3 ? texture : 0x40000000 + i);
  }
  // Holds the watched texture under key 0x9000 but starts exactly at the table's end pointer, so a
  // search that went one row too far would report it.
  guest_.WriteU32(rows + 60, 0x9000);
  guest_.WriteU32(rows + 64, texture);
  const uint32_t manager = objects_.Allocate(16);
  guest_.WriteU32(manager, rows);
  guest_.WriteU32(manager + 4, rows + 60);
  const uint32_t odd_manager = objects_.Allocate(16);
  guest_.WriteU32(odd_manager, rows);
  // 58 bytes are not a whole number of 12-byte rows, and a table like that yields no row even for
  // a key it contains.
  guest_.WriteU32(odd_manager + 4, rows + 58);
  const struct {
    uint32_t manager;
    uint32_t key;
    uint32_t row;
  } acquires[] = {{manager, 0x4000, rows + 36}, {manager, 0x3800, 0}, {manager, 0x9000, 0}, {odd_manager, 0x4000, 0},
                  {0x50000000, 0x4000, 0}};
  // The returned object alone decides whether a line appears; the row is extra detail. A missing
  // key, an odd table or an unreadable manager therefore still logs, with row 0.
  for (const auto& c : acquires) {
    log_.Clear();
    Call(sub_82DC6CD8, 0x82DC6CD8, [&](PPCContext& ctx) {
      ctx.r3.u64 = c.manager;
      ctx.r4.u64 = c.key;
    }, texture);
    EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_MANAGER_ACQUIRE object={:08X} manager={:08X} key={:08X} "
                                     "caller={:08X} row={:08X}",
                                     texture, c.manager, c.key, kCaller, c.row)),
              1u)
        << c.key;
  }
  // Another object is returned here, so the one line left from the last case remains the only one.
  Call(sub_82DC6CD8, 0x82DC6CD8, manager, 0x40000001);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_MANAGER_ACQUIRE"), 1u);

  const uint32_t words = objects_.Allocate(16);
  for (uint32_t i = 0; i < 4; ++i) guest_.WriteU32(words + 4 * i, i == 2 ? texture : 0x40000010 + i);
  // The link register selects how r31 becomes a compartment. For 82E840D8 it is (r31 - r11) / 12,
  // so 24 gives 2. For 82E8406C another 160 is taken off first, so 196 gives 3 and 24 falls below
  // the start. 2460 is 12 x 205, one past the last compartment. Whatever does not fit, an unknown
  // link register included, is shown as -1 and still logged.
  const struct {
    uint32_t lr;
    uint32_t r31;
    uint32_t count;
    const char* expected;  // null: no line
  } removes[] = {
      {0x82E840D8, 0x1000 + 24, 4, "count=4 index=2 parent=00001000 compartment=2"},
      {0x82E8406C, 0x1000 + 160 + 36, 4, "compartment=3"},
      {0x82E8406C, 0x1000 + 24, 4, "compartment=-1"},
      {0x82E840D8, 0x1000 + 2460, 4, "compartment=-1"},
      {0x82E00000, 0x1000 + 24, 3, "compartment=-1"},
      {0x82E840D8, 0x1000 + 24, 2, nullptr},
      {0x82E840D8, 0x1000 + 24, 0, nullptr},
      {0x82E840D8, 0x1000 + 24, 8193, nullptr},
  };
  // The texture is at index 2, so a count of 3 just reaches it and a count of 2 does not. Counts
  // of 0 and 8193 are outside the accepted range, so nothing is searched.
  for (const auto& c : removes) {
    log_.Clear();
    Call(sub_82DCAED0, 0x82DCAED0, [&](PPCContext& ctx) {
      ctx.lr = c.lr;
      ctx.r4.u64 = words;
      ctx.r5.u64 = c.count;
      ctx.r11.u64 = 0x1000;
      ctx.r31.u64 = c.r31;
    });
    EXPECT_EQ(log_.Count("QZ7_TEXTURE_MANAGER_REMOVE"), c.expected != nullptr ? 1u : 0u) << c.r31;
    if (c.expected != nullptr) {
      EXPECT_TRUE(log_.Contains(c.expected)) << c.expected;
    }
  }
  // As many words as a remove may hold, the watched texture last.
  const uint32_t most_words = objects_.Allocate(4 * 8192);
  // The last index the limit allows, so the search must cover all 8192 words.
  guest_.WriteU32(most_words + 4 * 8191, texture);
  log_.Clear();
  Call(sub_82DCAED0, 0x82DCAED0, [&](PPCContext& ctx) {
    ctx.r4.u64 = most_words;
    ctx.r5.u64 = 8192;
  });
  EXPECT_TRUE(log_.Contains("count=8192 index=8191 "));
}

TEST_F(TextureOwner, ResolvesOfTheGraffitiNameShowTheirBundles) {
  // This page holds the bundle table, one pointer for each compartment from 0x840EB630 on. The
  // highest entry used below, 205, is at 0x840EB964 and so in the same page.
  guest_.Commit(0x840EB000, 0x1000);
  const uint32_t bundles[2] = {objects_.Allocate(256), objects_.Allocate(256)};
  guest_.WriteU32(0x840EB630 + 4 * 5, bundles[0]);
  guest_.WriteU32(0x840EB630 + 4 * 7, bundles[1]);
  // The word at +76 is the compartment of the parent. 5 leads to 7, and 7 names itself, which has
  // to end the walk after two lines. The label is at +128; the second bundle has none, so its line
  // shows an empty one.
  guest_.WriteU32(bundles[0] + 76, 7);
  guest_.WriteU32(bundles[1] + 76, 7);
  guest_.WriteString(bundles[0] + 128, "Level_A");
  const uint32_t slot = objects_.Allocate(16);
  // The translation returns the address of this slot, and the object in the line is the word
  // stored in it.
  guest_.WriteU32(slot, 0x40DEC000);
  // Only the part after the last slash or backslash is compared, ignoring case, and it must match
  // as a whole: a longer name and a shorter one both fail. The line shows the name as it was
  // passed in.
  const struct {
    std::string name;
    bool traced;
  } cases[] = {{"Textures/Decals/GRAFFITI_GENERIC_30_D", true},
               {"graffiti_generic_30_d", true},
               {"a\\b\\Graffiti_Generic_30_D", true},
               {"Textures/graffiti_generic_30_d_x", false},
               {"Textures/graffiti_generic_30", false}};
  for (const auto& c : cases) {
    log_.Clear();
    const uint32_t name = objects_.String(c.name);
    Call(sub_82DC4508, 0x82DC4508, [&](PPCContext& ctx) {
      ctx.r3.u64 = 5;
      ctx.r5.u64 = name;
    }, slot);
    EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_RESOLVE name={} compartment=5 caller={:08X} slot={:08X} "
                                     "object=40DEC000",
                                     c.name, kCaller, slot)),
              c.traced ? 1u : 0u)
        << c.name;
    if (!c.traced) continue;
    EXPECT_EQ(log_.Count("QZ7_TEXTURE_RESOLVE_CONTEXT"), 2u);
    EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TEXTURE_RESOLVE_CONTEXT index=0 id=5 bundle={:08X} parent=7 "
                                          "label=Level_A words:",
                                          bundles[0])));
    EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TEXTURE_RESOLVE_CONTEXT index=1 id=7 bundle={:08X} parent=7 label= ",
                                          bundles[1])));
  }
  // Chains of compartments 190 -> 191 -> ... -> 204 -> 205, the last one past the table's
  // 205 bundles: at most eight steps, none past the table.
  std::vector<uint32_t> chain;
  // Each bundle names the next compartment as its parent, so this chain has no natural end before
  // 205.
  for (uint32_t index = 190; index <= 205; ++index) {
    chain.push_back(objects_.Allocate(256));
    guest_.WriteU32(0x840EB630 + 4 * index, chain.back());
    guest_.WriteU32(chain.back() + 76, index + 1);
  }
  const uint32_t name = objects_.String("graffiti_generic_30_d");
  // From 190 the limit of eight stops the walk at 197. From 198 it visits 198 to 204, seven
  // bundles. Entry 205 is filled in, so it is the bound on the index that ends the walk there and
  // not a null pointer.
  for (const auto& [compartment, steps] : {std::pair{190u, 8u}, std::pair{198u, 7u}}) {
    log_.Clear();
    Call(sub_82DC4508, 0x82DC4508, [&](PPCContext& ctx) {
      ctx.r3.u64 = compartment;
      ctx.r5.u64 = name;
    }, slot);
    EXPECT_EQ(log_.Count("QZ7_TEXTURE_RESOLVE_CONTEXT"), steps) << compartment;
  }
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_RESOLVE_CONTEXT index=6 id=204 "), 1u);
  log_.Clear();

  // A name whose 192 bytes are not all committed.
  guest_.Commit(0x40DF0000, 0x1000);
  // The name itself fits, but only 64 bytes are left in the page. 192 bytes from 0x40DF0FC0 reach
  // to 0x40DF1080, past the committed page, so the name is not read and the call is not traced.
  guest_.WriteString(0x40DF0FC0, "graffiti_generic_30_d");
  Call(sub_82DC4508, 0x82DC4508, [&](PPCContext& ctx) { ctx.r5.u64 = 0x40DF0FC0; }, slot);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_RESOLVE name"), 0u);
}

TEST_F(TextureOwner, ABuildOfTheTargetShowsItsInputsOncePerOwnerAndBlock) {
  const uint32_t target = Target();
  const uint32_t block = fixtures::TextureBlock(objects_, {target});
  const uint32_t owner = objects_.Allocate(32);
  guest_.WriteU32(owner + 4, block);
  // A game array of 10 name and reference pairs: its count in the word before it.
  const uint32_t array = objects_.Allocate(4 + 8 * 10) + 4;
  guest_.WriteU32(array - 4, 10);
  for (uint32_t i = 0; i < 10; ++i) {
    guest_.WriteU32(array + 8 * i, 0x5E100000 + i);
    guest_.WriteU32(array + 8 * i + 4, 0x5E200000 + i);
  }
  const uint32_t source = objects_.Allocate(32);
  // Differs from the real count of 10, so a hook that took its count from the source object would
  // be caught.
  guest_.WriteU32(source + 16, 3);  // not the count
  guest_.WriteU32(source + 20, array);
  const auto set = [&](PPCContext& ctx) {
    ctx.r3.u64 = owner;
    ctx.r4.u64 = 0x40C00000;
    ctx.r5.u64 = source;
  };
  Call(sub_82EA8058, 0x82EA8058, set);
  Call(sub_82EA8058, 0x82EA8058, set);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_BUILD object={:08X} owner={:08X} block={:08X} container=40C00000 "
                                   "source={:08X} caller={:08X}",
                                   target, owner, block, source, kCaller)),
            1u);
  EXPECT_GE(log_.Count(fmt::format("QZ7_TEXTURE_BUILD_STACK object={:08X} frame=0 module=main", target)), 1u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_BUILD_ARRAY object={:08X} override_array=00000000 override_count=0 "
                                   "array={:08X} count=10 readable=true",
                                   target, array)),
            1u);
  // Ten pairs give eight lines: the inputs stop at index 7 while the count is still printed as 10.
  // The name addresses point at memory the test never committed, so their words are unreadable.
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_BUILD_INPUT"), 8u);
  EXPECT_TRUE(log_.Contains("index=7 count=10 name=5E100007 reference=5E200007 name_words: unreadable"));
  // An array at 3 or below has no count word; an override array comes with its count.
  const struct {
    // For an array at 3 the count word would be at 3 - 4, below address 0, so it is not looked up.
    // An override array takes the place of the source's own array and brings its count in r8:
    // array + 8 with a count of 2 gives two inputs.
    uint32_t source_array, override_array, override_count;
    std::string line;
    size_t inputs;
  } cases[] = {
      {3, 0, 0, "override_array=00000000 override_count=0 array=00000003 count=0 readable=false", 0},
      {array, array + 8, 2, fmt::format("override_array={0:08X} override_count=2 array={0:08X} count=2 readable=true",
                                        array + 8),
       2},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // A pair of owner and block logs only once, so each case needs a new owner to get its lines;
    // the block can stay the same.
    const uint32_t other_owner = objects_.Allocate(32);
    guest_.WriteU32(other_owner + 4, block);
    guest_.WriteU32(source + 20, c.source_array);
    Call(sub_82EA8058, 0x82EA8058, [&](PPCContext& ctx) {
      set(ctx);
      ctx.r3.u64 = other_owner;
      ctx.r7.u64 = c.override_array;
      ctx.r8.u64 = c.override_count;
    });
    EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TEXTURE_BUILD_ARRAY object={:08X} {}", target, c.line))) << c.line;
    EXPECT_EQ(log_.Count("QZ7_TEXTURE_BUILD_INPUT"), c.inputs) << c.line;
  }
}

// Alone in its process: the decal table fills.
TEST_F(TextureOwner, The33rdDecalIsNotRegisteredNorItsFreesTraced) {
  // decals[31] takes the last of the 32 places. Registering the 33rd still runs the translation,
  // but the decal is not recorded, so its later free matches nothing.
  std::vector<uint32_t> decals;
  for (int i = 0; i < 33; ++i) decals.push_back(RegisteredDecal());
  EXPECT_EQ(log_.Count("QZ7_DECAL_REGISTER"), 32u);
  log_.Clear();
  Call(sub_82D6F4A0, 0x82D6F4A0, decals[31]);
  Call(sub_82D6F4A0, 0x82D6F4A0, decals[32]);
  EXPECT_EQ(log_.Count("QZ7_DECAL_FREE"), 1u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DECAL_FREE address={:08X}", decals[31])), 1u);
}

// A block of one entry amid bytes that differ from each other: its size, 8 x
// `offset_units` the offset of its entry, whose half-word v points at the texture word at
// +16 + v.
uint32_t OneEntryBlock(GuestObjects& objects, uint16_t size, uint8_t offset_units, uint16_t v, uint32_t texture) {
  GuestMemory& guest = objects.guest();
  const uint32_t block = objects.Allocate(64);
  // The values run from 0xA1 to 0xE0 without a repeat or a zero, so a field read from the wrong
  // offset gives a wrong result instead of a lucky one.
  for (uint32_t i = 0; i < 64; ++i) guest.WriteU8(block + i, static_cast<uint8_t>(0xA1 + i));
  guest.WriteU16(block + 2, size);
  guest.WriteU8(block + 4, offset_units);
  guest.WriteU8(block + 5, 1);
  // Entries start at 16 + 8 x offset_units and the half-word is 4 bytes into its entry. With 2
  // units the entry is at +32 and the half-word at +36; with 1 unit they are at +24 and +28.
  guest.WriteU16(block + 8 * offset_units + 20, v);
  guest.WriteU32(block + 16 + v, texture);
  return block;
}

TEST(TextureOwnerWords, BlockEntriesStayWithinTheirCountAndTheBlockSize) {
  GuestMemory guest;
  GuestObjects objects(guest, fixtures::NextObjectWindow(), 0x100000);
  std::vector<uint32_t> thirty_three;
  for (uint32_t i = 0; i < 33; ++i) thirty_three.push_back(0x40D00000 + 4 * i);
  // 32 entries are the most a block may have. One more makes the reader refuse the whole block
  // rather than return the first 32.
  const std::vector<uint32_t> thirty_two(thirty_three.begin(), thirty_three.end() - 1);
  // Three entries whose count byte says two: the third is a decoy.
  const uint32_t with_decoy = fixtures::TextureBlock(objects, {0x40D10000, 0x40D20000, 0x40D30000});
  // The block's size still covers three entries, so only the count byte keeps the third out.
  guest.WriteU8(with_decoy + 5, 2);
  const struct {
    const char* name;
    uint32_t block;
    std::vector<uint32_t> textures;
  } cases[] = {
      {"32 entries", fixtures::TextureBlock(objects, thirty_two), thirty_two},
      {"33 entries", fixtures::TextureBlock(objects, thirty_three), {}},
      {"decoy after the last entry", with_decoy, {0x40D10000, 0x40D20000}},
      // Size 40 is offset 16 + one entry + 16; v = 0 needs 20.
      {"size just holds the entries", OneEntryBlock(objects, 40, 2, 0, 0x40D40000), {0x40D40000}},
      {"size one short of the entries", OneEntryBlock(objects, 39, 2, 0, 0x40D40000), {}},
      // Offset 8 with one entry needs 32; v = 24 needs 44.
      {"size just holds the texture", OneEntryBlock(objects, 44, 1, 24, 0x40D50000), {0x40D50000}},
      {"size one short of the texture", OneEntryBlock(objects, 43, 1, 24, 0x40D50000), {}},
  };
  // The size has to cover both the entries and the texture word each entry points at. A block that
  // is one byte short of either gives an empty list, not a partial one.
  for (const auto& c : cases) EXPECT_EQ(BlockTextures(guest.base(), c.block), c.textures) << c.name;
}

TEST(TextureOwnerWords, ReadableDumpsEndAtTheFirstUnreadableWord) {
  GuestMemory guest;
  guest.Commit(0x40B00000, 0x1000);
  guest.Commit(0x40B01000, 0x1000, fixtures::PageAccess::kNoAccess);
  guest.WriteU32(0x40B00FF8, 0x11111111);
  guest.WriteU32(0x40B00FFC, 0x22222222);
  // Four words are asked for. The first two end the readable page, the third is in the page
  // without access, and the dump stops there with one closing word instead of one for each word
  // left.
  EXPECT_EQ(DumpReadableWords(guest.base(), 0x40B00FF8, 4), " +0=11111111 +4=22222222 unreadable");
  EXPECT_EQ(DumpReadableWords(guest.base(), 0, 4), " null");
  EXPECT_EQ(DumpReadableWords(guest.base(), 0xFFF8, 2), " unreadable");
  // The second word would wrap past the top of the 32-bit address space, so the range is refused
  // as a whole.
  EXPECT_EQ(DumpReadableWords(guest.base(), 0xFFFFFFFC, 2), " unreadable");
  EXPECT_EQ(ReadGuestWord(guest.base(), 0x40B00FFC), 0x22222222u);
  // Two of these four bytes are in the readable page and two in the page without access, so there
  // is no value to return.
  EXPECT_EQ(ReadGuestWord(guest.base(), 0x40B00FFE), std::nullopt);
  // The address does not fit in 32 bits. It must be refused and not cut down to guest address 0.
  EXPECT_EQ(ReadGuestWord(guest.base(), 0x100000000ull), std::nullopt);
}

}  // namespace
