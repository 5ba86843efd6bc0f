/*
 * Checks the shop and profile hooks of soldier_observer by calling them on objects built in guest
 * memory. The fixture tests program the double behind a hook's address, put arguments in r3 to r5
 * and a return address in lr, and call the sub_ function. They then compare r3, the captured log
 * lines or the calls the double recorded. ShopHooks prepares the doubles, and Purchase adds a shop
 * and a bank balance that a purchase lowers. The environment switches decide what is logged or
 * altered, so ShopSwitchesOff needs a run of its own.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "soldier_observer/soldier_observer.h"

// Run with QZ7_COSMETICS_BUYABLE=1, QZ7_PROFILE_WRITE_TRACE and QZ7_PROFILE_KEYS set,
// except the suite ShopSwitchesOff.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using rex::translated::FindDouble;

constexpr uint32_t kHooked[] = {0x83301E48, 0x83303230, 0x82F7E2B8, 0x834D14C8, 0x834D1650, 0x834D2960,
                                0x834DD438, 0x834DD5C8, 0x834C95B8, 0x834D83E8, 0x82F7A610, 0x82F7C0B0};

class ShopHooks : public testing::Test {
 protected:
  ShopHooks() : objects_(guest_, 0x41000000, 0x40000) {
    for (const uint32_t address : kHooked) FindDouble(address)->Program();
  }
  // The doubles are found by address and outlive the fixture. Purchase programs them with lambdas
  // that hold its this pointer, which would dangle in the next test without the reset.
  ~ShopHooks() override {
    for (const uint32_t address : kHooked) FindDouble(address)->Reset();
  }

  // A shop item: +8 name, +28 its unlocks (a game array), +32 cost.
  uint32_t Item(std::string_view name, uint32_t cost, std::vector<uint32_t> unlocks = {}) {
    const uint32_t item = objects_.Named(0x82A7C0CC, name, 64);
    guest_.WriteU32(item + 28, objects_.Array(unlocks));
    guest_.WriteU32(item + 32, cost);
    return item;
  }
  // Presets the game's own answer to state, runs the hook and returns what it leaves in r3. The
  // caller goes in lr because the hook's result depends on the return address.
  uint64_t ItemState(uint32_t item, uint64_t state, uint32_t caller = 0x83301000) {
    FindDouble(0x83301E48)->Program([state](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = state; });
    PPCContext ctx{};
    ctx.r4.u64 = item;
    ctx.lr = caller;
    sub_83301E48(ctx, guest_.base());
    return ctx.r3.u64;
  }

  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
};

TEST(CosmeticsSwitch, ValuesOfAtMostThreeCharactersBeginningWithOne) {
  struct Case {
    const wchar_t* value;
    bool on;
  };
  const Case cases[] = {{L"1", true},  {L"10", true},    {L"1x", true}, {L"1000", false},
                        {L"0", false}, {L"true", false}, {L"", false},  {nullptr, false}};
  for (const Case& c : cases) {
    // A null value removes the variable, which is the unset case. The switch has to read the
    // environment anew on each call for these cases to differ.
    SetEnvironmentVariableW(L"QZ7_COSMETICS_BUYABLE", c.value);
    EXPECT_EQ(CosmeticsBuyableSwitch(), c.on) << (c.value != nullptr ? static_cast<int>(std::wcslen(c.value)) : -1);
  }
  // The last case leaves the variable unset, but later tests in the same process need the switch
  // on.
  SetEnvironmentVariableW(L"QZ7_COSMETICS_BUYABLE", L"1");
}

// A path must start with qz7_customization/ and then masks/, tattoos/ or outfits/. The closing
// slash belongs to the match: outfits without it fails, masks/ with nothing behind it passes.
TEST(CosmeticsSwitch, CosmeticPathsInAnyLetterCase) {
  EXPECT_TRUE(IsCosmeticAssetPath("QZ7_Customization/Masks/KT2_Mask_07"));
  EXPECT_TRUE(IsCosmeticAssetPath("qz7_customization/masks/"));
  EXPECT_TRUE(IsCosmeticAssetPath("qz7_customization/tattoos/T1"));
  EXPECT_TRUE(IsCosmeticAssetPath("QZ7_CUSTOMIZATION/OUTFITS/O"));
  EXPECT_FALSE(IsCosmeticAssetPath("qz7_customization/outfits"));
  EXPECT_FALSE(IsCosmeticAssetPath("qz7_customization/weapons/rifle"));
  EXPECT_FALSE(IsCosmeticAssetPath("x/qz7_customization/masks/m"));
}

TEST_F(ShopHooks, CosmeticItemsBecomeBuyable) {
  const uint32_t mask = Item("QZ7_CUSTOMIZATION/MASKS/Mask_01", 250);
  const uint32_t locked = Item("qz7_customization/outfits/Outfit_03", 900, {objects_.Array({1})});
  const uint32_t weapon = Item("qz7_weapons/rifle", 75);
  struct Case {
    uint32_t item;
    uint64_t state;
    uint32_t caller;
    uint64_t result;
  };
  // The change sets bit 2 and clears bit 3 but keeps the other bits: 0x13 becomes 0x17 and 0x09
  // becomes 0x05. State 0x08, with bit 0 clear, changes only for the item without unlocks. The
  // state stays as it is when bit 2 is already set, for the weapon path, for an address that holds
  // no item, and for the two return addresses 0x833032B8 and 0x83303348.
  const Case cases[] = {
      {mask, 0xFFFFFFFF00000013ull, 0x83301000, 0x17},  // the upper half is cleared
      {mask, 0x08, 0x83301000, 0x04},
      {locked, 0x08, 0x83301000, 0x08},
      {locked, 0x09, 0x83301000, 0x05},
      {mask, 0x04, 0x83301000, 0x04},
      {mask, 0x05, 0x83301000, 0x05},
      {weapon, 0x13, 0x83301000, 0x13},
      {mask, 0x13, 0x833032B8, 0x13},
      {mask, 0x13, 0x83303348, 0x13},
      {0x50000000, 0x13, 0x83301000, 0x13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ItemState(c.item, c.state, c.caller), c.result) << std::hex << c.item << " " << c.state;
  }
  // Three rows change a state but only two lines appear, because the mask's second change (0x08 to
  // 0x04) is not logged again. States are printed in hexadecimal, the cost in decimal.
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                              "QZ7_COSMETICS_BUYABLE 'QZ7_CUSTOMIZATION/MASKS/Mask_01' state=13 -> 17 cost=250",
                              "QZ7_COSMETICS_BUYABLE 'qz7_customization/outfits/Outfit_03' state=9 -> 5 cost=900"}));
  EXPECT_EQ(FindDouble(0x83301E48)->call_count(), std::size(cases));
}

class Purchase : public ShopHooks {
 protected:
  Purchase() {
    guest_.CommitGameGlobals();
    guest_.WriteU32(0x8413870C, 0x41020000);
    guest_.WriteU32(0x84080A64, objects_.String("Bank_Balance"));
    shop_ = objects_.Allocate(16);
    guest_.WriteU32(shop_ + 4, 2);
    FindDouble(0x82F7C0B0)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = bank_; });
    // The double itself takes 50 from the bank, so reads before and after it give 500 and 450. Its
    // answer 0x201 shows that the whole register is not printed: the line says result=1, not 513.
    FindDouble(0x83303230)->Program([this](PPCContext& ctx, uint8_t*) {
      bank_ -= 50;
      ctx.r3.u64 = 0x201;
    });
  }
  void Buy(uint32_t shop, uint32_t item) {
    PPCContext ctx{};
    ctx.r3.u64 = shop;
    ctx.r4.u64 = item;
    ctx.lr = 0x834D0000;
    sub_83303230(ctx, guest_.base());
  }

  uint32_t shop_;
  uint64_t bank_ = 500;
};

TEST_F(Purchase, EachPurchaseIsLoggedWithTheBankBeforeAndAfter) {
  Buy(shop_, Item("qz7_customization/masks/Mask_03", 50));
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_SHOP purchase 'qz7_customization/masks/Mask_03' cost=50 "
                                                    "key='Bank_Balance' bank 500 -> 450 result=1"}));
  const auto reads = FindDouble(0x82F7C0B0)->calls();
  ASSERT_EQ(reads.size(), 2u);
  // The shop's word at +4 selects entry 2 of records 0xE20 bytes long: 0x41020000 + 0x1C40 + 0x190
  // = 0x41021DD0.
  EXPECT_EQ(reads[0].r3.u32, 0x41020000u + 2 * 0xE20 + 0x190);
  EXPECT_EQ(reads[0].r4.u32, guest_.ReadU32(0x84080A64));
  EXPECT_EQ(reads[0].r5.u64, 0u);
  EXPECT_EQ(reads[1].r3.u32, reads[0].r3.u32);
  EXPECT_EQ(FindDouble(0x83303230)->calls().at(0).r3.u32, shop_);
}

// An address without an item gives the name '?', an item without a name gives an empty one. The
// first shop can be read, so the key appears although the bank pointer is null; 0xFFF0 is no shop,
// so the key stays empty too. Both times the bank shows -1 without being asked, and the purchase
// still goes through.
TEST_F(Purchase, WhatCannotBeReadIsLoggedAsUnknown) {
  guest_.WriteU32(0x8413870C, 0);
  guest_.WriteU32(shop_ + 4, 0);
  Buy(shop_, 0x50000000);
  Buy(0xFFF0, objects_.Allocate(16));
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{"QZ7_SHOP purchase '?' cost=0 key='Bank_Balance' bank -1 -> -1 result=1",
                                      "QZ7_SHOP purchase '' cost=0 key='' bank -1 -> -1 result=1"}));
  EXPECT_EQ(FindDouble(0x82F7C0B0)->call_count(), 0u);
  EXPECT_EQ(FindDouble(0x83303230)->call_count(), 2u);
}

TEST_F(ShopHooks, ProfileWritesAreLoggedBeforeTheyAreStored) {
  bool logged_before = false;
  // The check runs inside the double, at the moment the game would store the value, so it proves
  // the order and not just that a line was written.
  FindDouble(0x82F7E2B8)->Program([&](PPCContext&, uint8_t*) { logged_before = log_.Contains("QZ7_PROFILE_WRITE"); });
  PPCContext ctx{};
  ctx.r3.u64 = 0x41030000;
  ctx.r4.u64 = objects_.String("Unlock3");
  // The low 32 bits are printed as a signed number, so this becomes -2.
  ctx.r5.u64 = 0xFFFFFFFE;
  ctx.lr = 0x832FEC80;
  sub_82F7E2B8(ctx, guest_.base());
  EXPECT_TRUE(logged_before);
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{"QZ7_PROFILE_WRITE key='Unlock3' value=-2 container=41030000 lr=832FEC80"}));
}

TEST_F(ShopHooks, ShopScreenHandlersLogEveryCall) {
  using Hook = void (*)(PPCContext&, uint8_t*);
  const std::pair<const char*, Hook> hooks[] = {{"sub_834D14C8", sub_834D14C8},
                                                {"sub_834D1650", sub_834D1650},
                                                {"sub_834D2960", sub_834D2960},
                                                {"sub_834DD438", sub_834DD438},
                                                {"sub_834DD5C8", sub_834DD5C8}};
  const uint32_t screen = objects_.Allocate(144);
  // Each field holds its own offset (128 = 0x80, 132 = 0x84, 60 = 0x3C), so a value read from the
  // wrong place would show in the line.
  guest_.WriteU32(screen + 128, 0x80);
  guest_.WriteU32(screen + 132, 0x84);
  guest_.WriteU32(screen + 60, 0x3C);
  for (const auto& [name, hook] : hooks) {
    for (const uint32_t object : {screen, 0x50000000u}) {
      PPCContext ctx{};
      ctx.r3.u64 = object;
      ctx.lr = 0x834D0100;
      hook(ctx, guest_.base());
    }
    EXPECT_TRUE(
        log_.Contains(fmt::format("QZ7_SHOP_UI {} this={:08X} +128=00000080 +132=00000084 +60=0000003C "
                                  "lr=834D0100",
                                  name, screen)));
    EXPECT_TRUE(
        log_.Contains(fmt::format("QZ7_SHOP_UI {} this=50000000 +128=00000000 +132=00000000 +60=00000000 "
                                  "lr=834D0100",
                                  name)));
  }
  for (const uint32_t address : {0x834D14C8u, 0x834D1650u, 0x834D2960u, 0x834DD438u, 0x834DD5C8u}) {
    EXPECT_EQ(FindDouble(address)->call_count(), 2u);
  }
}

TEST_F(ShopHooks, ScreenStatesAreLoggedWhenTheyChange) {
  const auto item_state = [&](uint32_t id, uint64_t state, uint32_t caller) {
    FindDouble(0x834C95B8)->Program([state](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = state; });
    PPCContext ctx{};
    ctx.r4.u64 = id;
    ctx.lr = caller;
    sub_834C95B8(ctx, guest_.base());
  };
  // A new line needs a change in the state's low four bits or in the caller. 0x12 and 0x32 both
  // end in 2, so the second call adds none; 0x13 adds one and the new caller another, which makes
  // 3.
  item_state(0x77, 0x12, 0x834D1000);
  item_state(0x77, 0x32, 0x834D1000);  // the same low four bits
  item_state(0x77, 0x13, 0x834D1000);
  item_state(0x77, 0x13, 0x834D1004);
  EXPECT_EQ(log_.Count("QZ7_SHOP_UI item id=00000077"), 3u);
  EXPECT_TRUE(log_.Contains("QZ7_SHOP_UI item id=00000077 -> state 18 lr=834D1000"));

  const auto screen_state = [&](uint32_t r4, uint32_t r5, uint64_t state) {
    FindDouble(0x834D83E8)->Program([state](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = state; });
    PPCContext ctx{};
    ctx.r4.u64 = r4;
    ctx.r5.u64 = r5;
    ctx.lr = 0x834D2000;
    sub_834D83E8(ctx, guest_.base());
  };
  // The repeated call adds no line and the new r5 adds one. The state 0xFFFFFFFF is printed as -1.
  screen_state(1, 2, 0xFFFFFFFF);
  screen_state(1, 2, 0xFFFFFFFF);
  screen_state(1, 3, 0xFFFFFFFF);
  EXPECT_EQ(log_.texts().back(), "QZ7_SHOP_UI state r4=00000001 r5=00000003 -> -1 lr=834D2000");
  EXPECT_EQ(log_.Count("QZ7_SHOP_UI state"), 2u);
}

TEST_F(ShopHooks, ProfileKeysOncePerCallerUpTo8192) {
  const uint32_t holder = objects_.Allocate(16);
  // r5 does not point to the key itself but to holder, whose word is the address of the string.
  const auto lookup = [&](uint32_t key, uint32_t caller) {
    guest_.WriteU32(holder, key);
    PPCContext ctx{};
    ctx.r4.u64 = 0x41038000;
    ctx.r5.u64 = holder;
    ctx.lr = caller;
    sub_82F7A610(ctx, guest_.base());
  };
  const uint32_t key = objects_.String("ProfileKeyA");
  lookup(key, 0x82F70000);
  lookup(key, 0x82F70000);
  lookup(key, 0x82F70004);
  lookup(objects_.String("abc"), 0x82F70000);  // no key to log
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_PROFILE_KEY 'ProfileKeyA' map=41038000 lr=82F70000",
                                                    "QZ7_PROFILE_KEY 'ProfileKeyA' map=41038000 lr=82F70004"}));
  // Two lines exist already, so 8190 new callers, 0x83000004 to 0x83007FF8, fill the limit
  // exactly.
  for (uint32_t caller = 1; caller <= 8190; ++caller) lookup(key, 0x83000000 + 4 * caller);
  EXPECT_EQ(log_.Count("QZ7_PROFILE_KEY"), 8192u);
  // One new caller past the limit logs nothing but still reaches the game's lookup.
  lookup(key, 0x84000000);
  EXPECT_EQ(log_.Count("QZ7_PROFILE_KEY"), 8192u);
  EXPECT_EQ(FindDouble(0x82F7A610)->call_count(), 4u + 8190u + 1u);
}

// No switch set.
class ShopSwitchesOff : public ShopHooks {};

TEST_F(ShopSwitchesOff, OnlyPurchasesAreTraced) {
  const uint32_t mask = Item("qz7_customization/masks/Mask_05", 30);
  EXPECT_EQ(ItemState(mask, 0x13), 0x13u);
  PPCContext write{};
  write.r4.u64 = objects_.String("Unlock4");
  sub_82F7E2B8(write, guest_.base());
  PPCContext screen{};
  sub_834D14C8(screen, guest_.base());
  // r3 stays 0, so there is no shop to read: the key is empty and the bank shows -1, while the
  // item in r4 is still named.
  PPCContext purchase{};
  purchase.r4.u64 = mask;
  sub_83303230(purchase, guest_.base());
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_SHOP purchase 'qz7_customization/masks/Mask_05' cost=30 "
                                                    "key='' bank -1 -> -1 result=0"}));
}

}  // namespace
