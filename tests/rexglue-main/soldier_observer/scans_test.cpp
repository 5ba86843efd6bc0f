/*
 * Builds small guest memory images by hand, runs the unlock scan or the character part scan over
 * them, and compares the lines left in the log. RunScan calls the scan as a plain function, so the
 * log is complete when it returns. Each test must lay out its objects before that call. Objects
 * are recognised by the type word at their start and carry the address of their name at offset 8.
 */
#include <gtest/gtest.h>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "soldier_observer/soldier_observer.h"

namespace {

using fixtures::FakeSleep;
using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;

constexpr uint32_t kPairType = 0x82A7B8D8;

// Runs a scan thread's body on this thread; its sleep is let through.
template <typename Scan>
uint32_t RunScan(Scan scan, const GuestMemory& guest, uint32_t expected_sleep) {
  // Read before the scan, so the check below holds whatever number of sleeps earlier scans left
  // behind.
  const uint64_t sleeps = FakeSleep::Started();
  // Has to come before the call: the scan runs on this thread, so nothing could let its sleep
  // through later.
  FakeSleep::Allow(1);
  // The scan is handed a heap cell that holds the base pointer, not the base itself. No copy of
  // the cell's address is kept here.
  const uint32_t result = scan(new uint8_t*(guest.base()));
  EXPECT_EQ(FakeSleep::Started(), sleeps + 1);
  EXPECT_EQ(FakeSleep::Lengths().back(), expected_sleep);
  return result;
}

TEST(UnlockScan, ReportsEveryNamedUnlockAssetWithItsFields) {
  GuestMemory guest;
  GuestObjects objects(guest, 0x40100000, 0x10000);
  const uint32_t value_asset = objects.Named(0x82A7C0E4, "Unlocks/ExtraLife", 128);
  // Every word holds its own offset, so a field read from the wrong place shows in the log: +18
  // must read 00000018. The writes below then replace some of them.
  for (uint32_t offset = 12; offset <= 60; offset += 4) guest.WriteU32(value_asset + offset, offset);
  guest.WriteU32(value_asset + 20, 3);
  // The word at 40 was 0x00000028. Guest words are big-endian, so byte 40 is its highest and the
  // word becomes 0x01000028, as the +28 field expects.
  guest.WriteU8(value_asset + 40, 1);
  guest.WriteU8(value_asset + 41, 0);
  const uint32_t ability = objects.Named(0x82A9F244, "Unlocks/Sprint", 128);
  objects.Named(0x82A7C0CC, "abc", 128);  // too short a name: counted, not reported
  guest.Commit(0x40200000, 0x1000);
  guest.WriteU32(0x40200000 + 0x1000 - 60, 0x82A7C0C4);  // in the last 64 bytes: no hit
  // Starts at 0xFC0, and 0xFC0 + 64 is exactly 0x1000, so it still fits and counts as the fourth
  // asset. It gets no name and therefore no line of its own.
  guest.WriteU32(0x40200000 + 0x1000 - 64, 0x82A7C0D4);

  LogCapture log;
  EXPECT_EQ(RunScan(ScanUnlocks, guest, 30000), 0u);
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "QZ7_UNLOCK scan: 4 unlock assets");
  EXPECT_EQ(texts[1], fmt::format("QZ7_UNLOCK {:08X} ValueUnlockAsset 'Unlocks/ExtraLife' cond=3 value=12 auto=1 "
                                  "hidden=0 +C=0000000C +10=00000010 +14=00000003 +18=00000018 +1C=0000001C "
                                  "+20=00000020 +24=00000024 +28=01000028 +2C=0000002C +30=00000030 +34=00000034 "
                                  "+38=00000038 +3C=0000003C",
                                  value_asset));
  // rfind from position 0 can match only at the start, so this checks the beginning of the line
  // and leaves the remaining fields open.
  EXPECT_EQ(texts[2].rfind(
                fmt::format("QZ7_UNLOCK {:08X} UnlockableSoldierAbilityAsset 'Unlocks/Sprint' cond=0", ability), 0),
            0u);
}

TEST(UnlockScan, EmptyMemoryGivesTheCountLineOnly) {
  GuestMemory guest;
  LogCapture log;
  RunScan(ScanUnlocks, guest, 30000);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"QZ7_UNLOCK scan: 0 unlock assets"}));
}

TEST(UnlockScan, AtMost8192Hits) {
  GuestMemory guest;
  guest.Commit(0x40100000, 0x40000);
  // The last object starts at 8199 * 16 = 0x20070, far from the end at 0x40000. It is the limit,
  // not lack of room, that drops the last eight.
  for (uint32_t i = 0; i < 8200; ++i) guest.WriteU32(0x40100000 + 16 * i, 0x82A7C0DC);  // each without a name
  LogCapture log;
  RunScan(ScanUnlocks, guest, 30000);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"QZ7_UNLOCK scan: 8192 unlock assets"}));
}

class CharacterPartScan : public testing::Test {
 protected:
  // The window lies above the fixed addresses from 0x40000000 that some tests commit themselves,
  // so the two do not overlap.
  CharacterPartScan() : objects_(guest_, 0x40100000, 0x20000) {}

  // Mesh goes to offset 12 and skin to 16; a zero is stored as it is and means that side is
  // absent.
  uint32_t Pair(uint32_t mesh, uint32_t skin) {
    const uint32_t pair = objects_.Allocate(64);
    guest_.WriteU32(pair, kPairType);
    guest_.WriteU32(pair + 12, mesh);
    guest_.WriteU32(pair + 16, skin);
    return pair;
  }
  // Offset 44 takes the address of the pair array. Duplicates in the list are kept.
  uint32_t Owner(std::string_view name, const std::vector<uint32_t>& pairs) {
    const uint32_t owner = objects_.Named(fixtures::kUnlockAssetType, name, 64);
    guest_.WriteU32(owner + 44, objects_.Array(pairs));
    return owner;
  }
  // Keeps the order of logging, so comparing the result with a list checks the order as well.
  std::vector<std::string> Lines(std::string_view prefix) const {
    std::vector<std::string> lines;
    for (const std::string& text : log_.texts()) {
      if (text.rfind(prefix, 0) == 0) lines.push_back(text);
    }
    return lines;
  }

  // Must stay ahead of objects_, which is constructed from it.
  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
};

TEST_F(CharacterPartScan, PairsWithTheirOwnersAndTheObjectsNamingCharacterPaths) {
  const uint32_t mesh = objects_.Named(0x82A23CB4, "qz7_assets/characters/primary/alpha/alpha_Mesh");
  const uint32_t skin = objects_.Named(0x82A23CC0, "qz7_assets/characters/primary/alpha/alpha_Skin");
  const uint32_t suit = objects_.Named(0x82A23CB4, "qz7_assets/Characters/Outfits/suit_Mesh");
  const uint32_t rifle = objects_.Named(0x82A23CB4, "qz7_assets/weapons/rifle_Mesh");
  const uint32_t owned = Pair(mesh, skin);
  const uint32_t bare = Pair(suit, 0);
  // Its skin has a character path but its mesh has not: the pair is counted and gets no line.
  const uint32_t weapon = Pair(rifle, skin);
  // The same pair twice in one array, so its owner is expected twice on the pair's line.
  const uint32_t outfit = Owner("Unlocks/AlphaOutfit", {owned, weapon, owned});
  std::vector<uint32_t> late(8, weapon);
  late.push_back(bare);  // the ninth element is not looked at
  Owner("Unlocks/Late", late);

  RunScan(ScanCharacterParts, guest_, 60000);
  EXPECT_EQ(Lines("QZ7_PARTS scan"), (std::vector<std::string>{"QZ7_PARTS scan: 3 pairs, 2 unlocks"}));
  EXPECT_EQ(Lines("QZ7_PARTS pair"),
            (std::vector<std::string>{
                fmt::format("QZ7_PARTS pair {:08X} mesh={:08X}(qz7_assets/characters/primary/alpha/alpha_Mesh) "
                            "skin={:08X}(qz7_assets/characters/primary/alpha/alpha_Skin) owners: "
                            "{:08X}(Unlocks/AlphaOutfit) {:08X}(Unlocks/AlphaOutfit)",
                            owned, mesh, skin, outfit, outfit),
                fmt::format("QZ7_PARTS pair {:08X} mesh={:08X}(qz7_assets/Characters/Outfits/suit_Mesh) "
                            "skin=00000000() owners:",
                            bare, suit)}));
  EXPECT_EQ(Lines("QZ7_PARTS asset"),
            (std::vector<std::string>{
                fmt::format("QZ7_PARTS asset {:08X} vt=82A23CB4 qz7_assets/characters/primary/alpha/alpha_Mesh", mesh),
                fmt::format("QZ7_PARTS asset {:08X} vt=82A23CC0 qz7_assets/characters/primary/alpha/alpha_Skin", skin),
                fmt::format("QZ7_PARTS asset {:08X} vt=82A23CB4 qz7_assets/Characters/Outfits/suit_Mesh", suit)}));
}

TEST_F(CharacterPartScan, EachObjectOnceAndNoneAtOrBelowTheStartOfTheWalk) {
  guest_.Commit(0x40000000, 0x1000);
  guest_.WriteString(0x40000100, "characters/primary/a/characters/primary/b");  // two hits, one string start
  guest_.WriteU32(0x40000000 + 8, 0x40000100);                                  // the first word of the walk
  guest_.WriteString(0x40000200, "characters/primary/c");
  // The name pointer sits at 0x40000018, 16 bytes above the one that is passed over, and this
  // object is reported.
  guest_.WriteU32(0x40000010 + 8, 0x40000200);
  guest_.WriteU32(0x40000010, 0x82A23CB4);
  guest_.WriteString(0x40000300, "characters/outfits/d");
  guest_.WriteU32(0x400002E0 + 8, 0x40000300);
  // 0x2F0 is 0x10 below the string and 0x2E0 is 0x20 below. No type word is written here, hence
  // vt=00000000.
  guest_.WriteU32(0x400002F0 + 8, 0x40000300);  // the nearer object wins

  RunScan(ScanCharacterParts, guest_, 60000);
  EXPECT_EQ(Lines("QZ7_PARTS asset"),
            (std::vector<std::string>{"QZ7_PARTS asset 40000010 vt=82A23CB4 characters/primary/c",
                                      "QZ7_PARTS asset 400002F0 vt=00000000 characters/outfits/d"}));
}

TEST_F(CharacterPartScan, PathsAndPairsAcrossTheScansCopyChunksAreFoundWhole) {
  guest_.Commit(0x40000000, 0x30000);
  const std::string path = "qz7_assets/characters/primary/bravo/bravo_Mesh";
  // "qz7_assets/" has 11 characters, so "characters" begins at 0x4000FFF8 + 11 = 0x40010003.
  guest_.WriteString(0x4000FFF8, path);  // the marker lies in the second 64 KiB, the path begins in the first
  guest_.WriteU32(0x4000FF00, 0x82A23CB4);
  guest_.WriteU32(0x4000FF00 + 8, 0x4000FFF8);
  guest_.WriteU32(0x4001FFFC, 0x82A7B8D8);  // a pair whose fields lie in the next chunk
  // The mesh field falls at 0x40020008, in the third 64 KiB, which is why 0x30000 bytes are
  // committed.
  guest_.WriteU32(0x4001FFFC + 12, 0x4000FF00);

  RunScan(ScanCharacterParts, guest_, 60000);
  EXPECT_EQ(Lines("QZ7_PARTS asset"),
            (std::vector<std::string>{"QZ7_PARTS asset 4000FF00 vt=82A23CB4 " + path}));
  EXPECT_EQ(Lines("QZ7_PARTS scan"), (std::vector<std::string>{"QZ7_PARTS scan: 1 pairs, 0 unlocks"}));
}

}  // namespace
