/*
 * Checks how the partner's gear ids travel from an ini file to the game. Reloading reads the file
 * named by QZ7_PARTNER_CONFIG into the global PartnerEquipment, and a refused or absent file
 * leaves the earlier selection there. ResolveGearIds then merges that selection with the defaults
 * in the game's record, LookupGearAsset finds an asset and its residency, and RequestThroughSlot1
 * asks the game for it. The selection, BravoMode, the environment variable and the doubles outlive
 * a single test, so the fixtures put them back. Request pacing is tested apart, on a manual clock.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/gear_objects.h"
#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"
#include "shell/settings_files.h"

// The partner gear selection, the game's gear assets and their requests. Runs without
// switches, except the suite GearLimiterWithoutLoadFix (ausruestung_ladefix off).

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

// Differs from the lr set by Context(), so a test can tell which of the two addresses reaches the
// game.
constexpr GuestAddress kHook = 0x82FAAC18;  // the hook the gear code calls the game for

// The selection and the environment variable belong to the whole process. Unsetting the variable
// in the destructor matters to MissingFileOrVariableKeepsThePreviousSelection, whose first reload
// expects to find none.
class Selection : public testing::Test {
 protected:
  Selection() { PartnerEquipment.Store({}); }
  ~Selection() override {
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
    PartnerEquipment.Store({});
  }

  // Writes the values as given, without checks, so malformed text reaches the reader under test.
  // Each call overwrites the same file and points the variable at it.
  std::filesystem::path WriteSelection(const std::string& mask, const std::string& outfit, const std::string& tattoo) {
    const std::filesystem::path path = dir_ / "partner-equipment.ini";
    EXPECT_TRUE(fixtures::WriteFile(
        path, "[equipment]\r\nmask=" + mask + "\r\ntattoo=" + tattoo + "\r\noutfit=" + outfit + "\r\n"));
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", path.wstring().c_str());
    return path;
  }

  fixtures::TempDir dir_;
  fixtures::LogCapture log_;
};

std::string Decimal(uint32_t id) { return std::to_string(id); }

TEST_F(Selection, ValuesAreTakenOnlyAsPlainIdsOfTheirKind) {
  const std::string mask = Decimal(CatalogMasks()[5].id);
  const std::string outfit = Decimal(CatalogOutfits()[3].id);
  const std::string tattoo = Decimal(CatalogTattoos()[21].id);
  struct Case {
    std::string mask, outfit, tattoo;
    bool accepted;
  };
  // The quotes in the fourth case keep the blank, which the profile functions would otherwise
  // trim. 4294967296 is 2^32 and would become the acceptable 0 if cut to 32 bits;
  // 18446744073709551617 is 2^64 + 1 and would wrap to 1. Both must be refused as too large, not
  // shortened.
  const Case cases[] = {
      {"0", "0", "0", true},
      {mask, outfit, tattoo, true},
      {mask, "0", tattoo, true},
      {"\" " + mask + "\"", outfit, tattoo, false},  // a leading blank
      {mask + "abc", outfit, tattoo, false},
      {"+" + mask, outfit, tattoo, false},
      {"", outfit, tattoo, false},
      {mask, "305419896", tattoo, false},
      {mask, mask, tattoo, false},    // a mask id as outfit
      {mask, outfit, outfit, false},  // an outfit id as tattoo
      {"4294967296", outfit, tattoo, false},
      {"18446744073709551617", outfit, tattoo, false},
      {std::string(31, '1'), outfit, tattoo, false},
      {std::string(30, '0') + "1", outfit, tattoo, false},  // fills the buffer
  };
  for (const Case& c : cases) {
    // Seeds values that no case writes, so a kept selection differs from a cleared or newly read
    // one. An accepted "0" must really replace them.
    PartnerEquipment.Store({true, 7, 8, 9});
    WriteSelection(c.mask, c.outfit, c.tattoo);
    // Without this, a rejection line from an earlier case would satisfy the check for a later one.
    log_.Clear();
    EXPECT_EQ(ReloadPartnerEquipment(), c.accepted) << c.mask << " " << c.outfit << " " << c.tattoo;
    const PartnerGearSelection selection = PartnerEquipment.Load();
    if (c.accepted) {
      EXPECT_TRUE(selection.loaded);
      EXPECT_EQ(Decimal(selection.mask), c.mask);
      EXPECT_EQ(Decimal(selection.outfit), c.outfit);
      EXPECT_EQ(Decimal(selection.tattoo), c.tattoo);
      EXPECT_EQ(log_.Count("QZ7_PARTNER_EQUIPMENT"), 0u);
    } else {
      EXPECT_EQ(selection.mask, 7u) << "the previous selection stays";
      EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT rejected unknown asset id")) << c.mask;
    }
  }
}

// Masks are tried as outfits, outfits as tattoos and tattoos as masks. Since an id shared by two
// kinds would show from either side, these three checks cover each pair of catalogues.
TEST_F(Selection, EveryCatalogueIdIsAcceptedInItsOwnKindOnly) {
  for (const CustomizationItem& row : CatalogMasks()) {
    EXPECT_TRUE(IsAcceptedGearId(CatalogMasks(), row.id));
    EXPECT_FALSE(IsAcceptedGearId(CatalogOutfits(), row.id));
  }
  for (const CustomizationItem& row : CatalogOutfits()) {
    EXPECT_TRUE(IsAcceptedGearId(CatalogOutfits(), row.id));
    EXPECT_FALSE(IsAcceptedGearId(CatalogTattoos(), row.id));
  }
  for (const CustomizationItem& row : CatalogTattoos()) {
    EXPECT_TRUE(IsAcceptedGearId(CatalogTattoos(), row.id));
    EXPECT_FALSE(IsAcceptedGearId(CatalogMasks(), row.id));
  }
  // Fixed sizes keep the loops above from passing on empty catalogues.
  EXPECT_EQ(CatalogMasks().size(), 64u);
  EXPECT_EQ(CatalogOutfits().size(), 22u);
  EXPECT_EQ(CatalogTattoos().size(), 22u);
  // 0 is accepted although it names no item: it stands for keeping the default.
  EXPECT_TRUE(IsAcceptedGearId(CatalogOutfits(), 0));
}

TEST_F(Selection, MissingFileOrVariableKeepsThePreviousSelection) {
  PartnerEquipment.Store({true, 1, 2, 3});
  // The variable is unset here and names an absent file in the second reload. Both cases give the
  // same line, hence the count of 2 below.
  EXPECT_FALSE(ReloadPartnerEquipment());
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", (dir_ / "none.ini").wstring().c_str());
  EXPECT_FALSE(ReloadPartnerEquipment());
  EXPECT_EQ(PartnerConfigWriteTime(), 0u);
  EXPECT_EQ(log_.Count("QZ7_PARTNER_EQUIPMENT config missing; save in Partner-Customizer first"), 2u);
  EXPECT_EQ(PartnerEquipment.Load().tattoo, 3u);
}

// The profile functions take a file of at most 259 characters: a selection file past
// that is not read (the old selection stays) and a line names the file and the limit.
TEST_F(Selection, AFileLongerThanTheProfileFunctionsTakeKeepsThePreviousSelection) {
  const uint32_t mask = CatalogMasks()[0].id;
  // 259 characters plus the terminating null make 260, which is MAX_PATH, so 259 is the last
  // length that fits and 260 the first that does not.
  for (const size_t length : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(length);
    const bool fits = length == 259;
    // Seeded again in each round, because the 259 round replaces the mask and the 260 round must
    // find the old value 1 still there.
    PartnerEquipment.Store({true, 1, 2, 3});
    const std::wstring path = fixtures::PathOfLength((dir_ / std::to_string(length)).wstring(), length);
    ASSERT_TRUE(fixtures::WriteLongFile(path, "[equipment]\r\nmask=" + Decimal(mask) + "\r\ntattoo=0\r\noutfit=0\r\n"));
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", path.c_str());
    EXPECT_EQ(ReloadPartnerEquipment(), fits);
    EXPECT_EQ(PartnerEquipment.Load().mask, fits ? mask : 1u);
    EXPECT_EQ(log_.Count("QZ7_PARTNER_EQUIPMENT file=" + WideToUtf8(path) +
                         " not read: 260 characters, the profile functions take at most 259"),
              fits ? 0u : 1u);
  }
}

TEST_F(Selection, RelativePathIsReadFromTheWorkingFolder) {
  WriteSelection(Decimal(CatalogMasks()[0].id), "0", "0");
  const std::filesystem::path kept = std::filesystem::current_path();
  // The Windows profile functions look for a bare file name in the Windows folder, not the working
  // folder, so PartnerConfigPath has to return a full path.
  std::filesystem::current_path(dir_.path());
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", L"partner-equipment.ini");
  EXPECT_EQ(PartnerConfigPath(), (dir_ / "partner-equipment.ini").wstring());
  EXPECT_TRUE(ReloadPartnerEquipment());
  EXPECT_NE(PartnerConfigWriteTime(), 0u);
  // The working folder is process-wide, and Windows does not remove a folder that is some
  // process's current one, so it is restored before the fixture's temporary folder goes away.
  std::filesystem::current_path(kept);
  EXPECT_EQ(PartnerEquipment.Load().mask, CatalogMasks()[0].id);
}

TEST(PartnerEquipmentStore, ReadersOnOtherThreadsSeeWholeSelections) {
  PartnerEquipmentStore store;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // One Load gives one copy to compare. Loading once per field could mix two rounds even
        // with a correct store.
        const PartnerGearSelection seen = store.Load();
        if (seen.mask != seen.outfit || seen.outfit != seen.tattoo) torn.fetch_add(1);
      }
    });
  }
  // Each stored selection carries the round number in all three ids, so unequal ids mean a reader
  // saw parts of two writes. Every third round drops instead; that leaves the ids alone, so the
  // comparison holds across it too.
  for (uint32_t round = 1; round <= 200000; ++round) {
    if (round % 3 == 0) {
      store.Drop();
    } else {
      store.Store({true, round, round, round});
    }
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0u);
  store.Store({true, 1, 1, 1});
  // Drop reports that a selection was loaded and clears only the flag: mask 1 is still readable
  // afterwards.
  EXPECT_TRUE(store.Drop());
  EXPECT_FALSE(store.Load().loaded);
  EXPECT_EQ(store.Load().mask, 1u);
}

// The AI customisation record, the slot manager with its slot objects and the player
// manager's residency owner, laid out in guest memory; the game's lookup and residency
// functions answer from tables.
class GearAssets : public testing::Test {
 protected:
  static constexpr uint32_t kOwner = 0x40001000;

  // Builds the chain that a residency query follows: the global at 0x841350DC points to the
  // manager, whose word at +0x20 is the owner. The doubles capture `this` and read the members
  // when called, so a test can change `resident_` after construction.
  GearAssets() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    guest_.CommitGameGlobals();
    guest_.CommitStack();
    manager_ = objects_.Allocate(0x40);
    guest_.WriteU32(0x841350DC, manager_);
    guest_.WriteU32(manager_ + 0x20, kOwner);
    record_ = fixtures::AiCustomizeRecord(objects_);
    slots_ = fixtures::GearSlotManager(objects_);
    FindDouble(0x832EB590)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = record_; });
    // Room for 256 assets of 16 bytes. Id 0x55 gives assets_ + 0x550, ids with the same low byte
    // share an asset, and id 0 gives null.
    assets_ = objects_.Allocate(0x1000);
    FindDouble(0x832F1FE0)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = Asset(ctx.r3.u32); });
    FindDouble(0x82EEB0A8)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = resident_ ? 1 : 0; });
    for (const uint32_t getter : {0x832F34A0u, 0x832F43C0u, 0x832F35C8u}) {
      FindDouble(getter)->Program([this, getter](PPCContext& ctx, uint8_t*) {
        // The record's fields must be copied during the call, because the request puts them back
        // before it returns. +0x48 is the mask, +0x50 the outfit, +0x64 the tattoo, and r3 holds
        // the slot object.
        seen_in_getter_.push_back({getter, guest_.ReadU32(record_ + 0x48), guest_.ReadU32(record_ + 0x50),
                                   guest_.ReadU32(record_ + 0x64), ctx.r3.u32});
      });
    }
  }
  // The doubles hold lambdas with a pointer to this fixture, so they must be reset before it is
  // gone.
  ~GearAssets() override {
    for (const uint32_t address : {0x832EB590u, 0x832F1FE0u, 0x82EEB0A8u, 0x832F34A0u, 0x832F43C0u, 0x832F35C8u}) {
      FindDouble(address)->Reset();
    }
    BravoMode.store(0);
    PartnerEquipment.Store({});
  }

  // Replaces the slot object at `offset` of the slot manager.
  uint32_t Slot(uint32_t offset, uint32_t class_word, uint32_t number) {
    // Class word and number are set separately so that a test can build a slot that is wrong in
    // just one of them.
    const uint32_t slot = objects_.Allocate(0x130);
    guest_.WriteU32(slot, class_word);
    guest_.WriteU32(slot + 4, number);
    guest_.WriteU32(slots_.manager + offset, slot);
    return slot;
  }
  // The game's asset of an id: 16 bytes each, by the id's low byte.
  uint32_t Asset(uint32_t id) const { return id == 0 ? 0 : assets_ + 16 * (id & 0xFF); }
  PPCContext Context() const {
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop;
    ctx.r3.u64 = 0x1234;
    ctx.r31.u64 = 0x5678;
    ctx.lr = 0x82F00000;  // the hook's caller
    return ctx;
  }

  // The field order matches the braced list pushed by the getter doubles, so the two must change
  // together.
  struct GetterCall {
    uint32_t getter, mask_field, outfit_field, tattoo_field, slot;
  };

  GuestMemory guest_;
  GuestObjects objects_;
  fixtures::LogCapture log_;
  uint32_t manager_ = 0;
  uint32_t record_ = 0;
  fixtures::GearSlots slots_{};
  uint32_t assets_ = 0;
  bool resident_ = false;
  std::vector<GetterCall> seen_in_getter_;
};

TEST_F(GearAssets, DefaultIdsAreThoseOfTheRoleTheHumanDoesNotPlay) {
  BravoMode.store(1);
  GearIds ids = ResolveGearIds(guest_.base(), record_);
  // The record's words hold 0xA000 plus their own offset, so 0xA044 means the field at +0x44. Mode
  // 1 therefore takes +0x44, +0x4C and +0x60, and mode 0 takes +0x48, +0x50 and +0x64.
  EXPECT_EQ(ids.mask, 0xA044u);
  EXPECT_EQ(ids.outfit, 0xA04Cu);
  EXPECT_EQ(ids.tattoo, 0xA060u);
  BravoMode.store(0);
  ids = ResolveGearIds(guest_.base(), record_);
  EXPECT_EQ(ids.mask, 0xA048u);
  EXPECT_EQ(ids.outfit, 0xA050u);
  EXPECT_EQ(ids.tattoo, 0xA064u);
  PartnerEquipment.Store({true, 0x77, 0, 0x99});
  ids = ResolveGearIds(guest_.base(), record_);
  EXPECT_EQ(ids.mask, 0x77u);
  EXPECT_EQ(ids.outfit, 0xA050u) << "0 keeps the default";
  EXPECT_EQ(ids.tattoo, 0x99u);
  // Dropping keeps the ids in the store, so falling back to 0xA048 shows that the loaded flag
  // decides, not the stored mask 0x77.
  PartnerEquipment.Drop();
  EXPECT_EQ(ResolveGearIds(guest_.base(), record_).mask, 0xA048u);
}

TEST_F(GearAssets, LookupFindsTheAssetAndAsksTheOwnerWhetherItIsResident) {
  const PPCContext ctx = Context();
  const GuestCalls calls(ctx, kHook);
  guest_.WriteU32(Asset(0x55) + 8, 0xC0FFEE);
  // Starts as true so that the false below must have been written by the lookup.
  bool resident = true;
  EXPECT_EQ(LookupGearAsset(calls, guest_.base(), 0x7003F000, 0x55, resident), Asset(0x55));
  EXPECT_FALSE(resident);
  const PPCContext asked = FindDouble(0x82EEB0A8)->calls().back();
  EXPECT_EQ(asked.r3.u32, kOwner);
  EXPECT_EQ(asked.r4.u32, 0xC0FFEEu);
  EXPECT_EQ(asked.r1.u32, 0x7003F000u);
  EXPECT_EQ(asked.lr, kHook) << "the hook's own address, not its caller";
  EXPECT_EQ(FindDouble(0x832F1FE0)->calls().back().r3.u32, 0x55u);
  resident_ = true;
  LookupGearAsset(calls, guest_.base(), 0x7003F000, 0x55, resident);
  EXPECT_TRUE(resident);
  // `resident_` is still true here, so the false result comes from the lookup itself and not from
  // the game's answer.
  EXPECT_EQ(LookupGearAsset(calls, guest_.base(), 0x7003F000, 0, resident), 0u);
  EXPECT_FALSE(resident) << "an unknown id is never resident";
  guest_.WriteU32(manager_ + 0x20, 0);
  LookupGearAsset(calls, guest_.base(), 0x7003F000, 0x55, resident);
  EXPECT_FALSE(resident);
  // Of the four lookups only the first two reach the residency function: id 0 has no asset to ask
  // about, and the last one has no owner to ask.
  EXPECT_EQ(FindDouble(0x82EEB0A8)->call_count(), 2u);
}

TEST_F(GearAssets, RequestsHoldTheIdInTheRecordOnlyWhileTheGetterRuns) {
  const PPCContext ctx = Context();
  const GuestCalls calls(ctx, kHook);
  const uint32_t mask_slot = slots_.mask[1];
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, record_, kMaskRequest, 0x1111);
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, record_, kOutfitRequest, 0x2222);
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, record_, kTattooRequest, 0x3333);
  ASSERT_EQ(seen_in_getter_.size(), 3u);
  EXPECT_EQ(seen_in_getter_[0].getter, 0x832F34A0u);
  EXPECT_EQ(seen_in_getter_[0].mask_field, 0x1111u);
  EXPECT_EQ(seen_in_getter_[0].slot, mask_slot);
  EXPECT_EQ(seen_in_getter_[1].getter, 0x832F43C0u);
  EXPECT_EQ(seen_in_getter_[1].outfit_field, 0x2222u);
  // The mask field is back at its default by the second request, so each request restores the
  // record itself before the next begins.
  EXPECT_EQ(seen_in_getter_[1].mask_field, 0xA048u);
  EXPECT_EQ(seen_in_getter_[2].getter, 0x832F35C8u);
  EXPECT_EQ(seen_in_getter_[2].tattoo_field, 0x3333u);
  // Checks the nine words from +0x44 to +0x64, so a write to a neighbouring field would show as
  // well as an id left behind.
  for (uint32_t offset = 0x44; offset <= 0x64; offset += 4)
    EXPECT_EQ(guest_.ReadU32(record_ + offset), 0xA000 + offset);
  EXPECT_EQ(FindDouble(0x832F34A0)->calls().back().r1.u32, 0x7003F000u);
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_AI_OUTFIT requested Alpha mask 00001111 through slot 1 object {:08X}", mask_slot)));
}

TEST_F(GearAssets, NoRequestWithoutASlotOneObjectOrAWritableRecord) {
  const PPCContext ctx = Context();
  const GuestCalls calls(ctx, kHook);
  // Three ways for a slot to be unusable: the mask entry at +0x18 has the outfit class, the outfit
  // entry at +0x20 has number 0 instead of 1, and the tattoo entry at +0x14 is null.
  Slot(0x18, kOutfitSlotClass, 1);
  const uint32_t slot0 = Slot(0x20, kOutfitSlotClass, 0);
  guest_.WriteU32(slots_.manager + 0x14, 0);
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, record_, kMaskRequest, 1);
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, record_, kOutfitRequest, 1);
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, record_, kTattooRequest, 1);
  EXPECT_EQ(log_.Count("QZ7_AI_OUTFIT slot 1 mask object missing ("), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_AI_OUTFIT slot 1 outfit object missing ({:08X})", slot0)));
  EXPECT_TRUE(log_.Contains("QZ7_AI_OUTFIT slot 1 tattoo object missing (00000000)"));

  // Finds a page boundary inside the allocation. For a start ending in 0x234, adding 0x1000 and
  // rounding down gives 0x1000, and that page ends at 0x2000, before the allocation's end at
  // 0x2234. Protecting it therefore touches no other object.
  const uint32_t read_only = (objects_.Allocate(0x2000) + 0x1000) & ~0xFFFu;
  // Must come before Protect, after which the page takes no more writes.
  guest_.WriteU32(read_only + 0x64, 0xABCD);
  guest_.Protect(read_only, 0x1000, PageAccess::kReadOnly);
  log_.Clear();
  // Puts a valid tattoo slot back, so the read-only record is the one thing left to stop the
  // request.
  Slot(0x14, kTattooSlotClass, 1);
  RequestThroughSlot1(calls, guest_.base(), 0x7003F000, read_only, kTattooRequest, 1);
  EXPECT_TRUE(seen_in_getter_.empty());
  EXPECT_EQ(log_.Count("QZ7_AI_OUTFIT"), 0u);
}

TEST(GearLimiter, RequestsEveryFourSecondsThenEveryFifteen) {
  fixtures::ManualClock::Set(100000);
  RequestLimiter limiter;
  std::vector<uint64_t> allowed;
  for (uint64_t t = 0; t <= 100000; t += 500) {
    fixtures::ManualClock::Set(100000 + t);
    if (limiter.Allow()) allowed.push_back(t);
  }
  // Eight requests 4 seconds apart end at 28000; then the gap becomes 15 seconds: 28000 + 15000 =
  // 43000, and so on to 88000. The next would fall at 103000, after the loop ends. Steps of 500 ms
  // show that calls in between are refused.
  const std::vector<uint64_t> expected = {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000, 43000, 58000, 73000, 88000};
  EXPECT_EQ(allowed, expected);
}

TEST(GearLimiterWithoutLoadFix, StopsAfterEightRequests) {
  ASSERT_TRUE(fixtures::WriteFile("qz7_gear_load_fix_off.ini", "ausruestung_ladefix = aus\n"));
  fixtures::ManualClock::Set(100000);
  RequestLimiter limiter;
  uint32_t allowed = 0;
  // Runs to 1000 seconds, far beyond the 15-second gap, so a slower ninth request would be counted
  // if there were one.
  for (uint64_t t = 0; t <= 1000000; t += 1000) {
    fixtures::ManualClock::Set(100000 + t);
    if (limiter.Allow()) ++allowed;
  }
  EXPECT_EQ(allowed, 8u);
  // The count belongs to the limiter object, so a new one may request at once.
  RequestLimiter cleared;
  EXPECT_TRUE(cleared.Allow());
}

}  // namespace
