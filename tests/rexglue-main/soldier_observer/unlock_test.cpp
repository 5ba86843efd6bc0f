/*
 * Checks that reads of chapter keys return all ones while the stored value remains reachable, and
 * that a background scan empties the condition lists of loaded levels. The first suite puts a
 * double behind the hooked read function, calls the hook with a hand-built PowerPC context, then
 * compares the result register, the double's call count and the captured log. The scan test builds
 * level assets in guest memory and steps the scan thread from pass to pass with a fake sleep.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "soldier_observer/soldier_observer.h"

// Run with QZ7_UNLOCK_MISSIONS set, except the suite StoryUnlockOff.

namespace {

using fixtures::FakeSleep;
using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using rex::translated::FindDouble;

// The upper half is nonzero so that a hook passing on just the low 32 bits fails the comparison;
// the log prints the low half, 00000005.
constexpr uint64_t kStored = 0xABCD000000000005ull;

class ChapterRead : public testing::Test {
 protected:
  ChapterRead() : objects_(guest_, 0x40100000, 0x10000) {
    FindDouble(0x82F7C0B0)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = kStored; });
  }
  // Doubles are found by address and outlive the fixture, so without the reset a later test would
  // inherit this programming.
  ~ChapterRead() override { FindDouble(0x82F7C0B0)->Reset(); }

  // Enters the hook as guest code would: r4 holds the key's address, lr the return address, and r3
  // brings back the result. The default caller lies above 0x832FECCF, outside the range that is
  // given the stored value.
  uint64_t Read(uint32_t key, uint32_t caller = 0x83300010) {
    PPCContext ctx{};
    ctx.r4.u64 = key;
    ctx.lr = caller;
    sub_82F7C0B0(ctx, guest_.base());
    return ctx.r3.u64;
  }
  uint64_t Read(std::string_view key, uint32_t caller = 0x83300010) { return Read(objects_.String(key), caller); }

  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
};

// A key counts when "Unlock", in exactly that case, is followed by one or more hex digits up to
// the end of the string. "Unlockab09" passes, while "Unlock0x1F" fails at the x and "Unlock1 " at
// its trailing space. The comparison is 64 bits wide, so the upper half of r3 must be zero for a
// replaced value.
TEST_F(ChapterRead, ChapterKeysReadAsAllChapters) {
  struct Case {
    const char* key;
    uint64_t value;
  };
  const Case cases[] = {
      {"Unlock", kStored},        {"Unlock1", 0xFFFFFFFF}, {"UnlockFF", 0xFFFFFFFF},
      {"Unlockab09", 0xFFFFFFFF}, {"unlock1", kStored},    {"UnlockG", kStored},
      {"Unlock0x1F", kStored},    {"Unlock1 ", kStored},   {"MissionUnlock1", kStored},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.key), c.value) << c.key;
  EXPECT_EQ(Read(0x50000000), kStored);  // unreadable key
  // The game's read runs even when its result is replaced: nine cases and the unreadable key make
  // ten calls.
  EXPECT_EQ(FindDouble(0x82F7C0B0)->call_count(), std::size(cases) + 1);
}

// The caller range runs from 0x832FEC18 to 0x832FECCF, both ends included; the addresses just
// outside it get all chapters for the same key.
TEST_F(ChapterRead, TheChapterMergeGetsTheStoredValue) {
  const uint32_t key = objects_.String("Unlock3");
  EXPECT_EQ(Read(key, 0x832FEC18), kStored);
  EXPECT_EQ(Read(key, 0x832FECCF), kStored);
  EXPECT_EQ(Read(key, 0x832FEC14), 0xFFFFFFFFu);
  EXPECT_EQ(Read(key, 0x832FECD0), 0xFFFFFFFFu);
}

TEST_F(ChapterRead, EachKeyIsLoggedOnce) {
  for (int i = 0; i < 3; ++i) Read("Unlock2A");
  Read("Unlock2B");
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                              "QZ7_UNLOCK_MISSIONS chapter key 'Unlock2A' stored=00000005; all chapters reported",
                              "QZ7_UNLOCK_MISSIONS chapter key 'Unlock2B' stored=00000005; all chapters reported"}));
}

TEST_F(ChapterRead, APurchaseReadsTheBankThroughTheStoredValueHook) {
  guest_.CommitGameGlobals();
  guest_.WriteU32(0x8413870C, objects_.Allocate(0x1000));  // the profile records
  guest_.WriteU32(0x84080A64, objects_.String("Unlock0BA4"));  // a bank key the hook answers for
  const uint32_t shop = objects_.Allocate(16);                // its profile index (+4) is 0
  FindDouble(0x83303230)->Program();
  PPCContext ctx{};
  ctx.r3.u64 = shop;
  ctx.r4.u64 = objects_.Allocate(64);
  ctx.lr = 0x834D0000;
  sub_83303230(ctx, guest_.base());
  FindDouble(0x83303230)->Reset();
  // One read before the purchase and one after it, printed as a pair; 0xFFFFFFFF shown as a signed
  // 32-bit number is -1.
  EXPECT_EQ(FindDouble(0x82F7C0B0)->call_count(), 2u);
  EXPECT_TRUE(log_.Contains("key='Unlock0BA4' bank -1 -> -1"));  // all chapters, not the stored 5
}

TEST(LevelUnlockScan, EveryPassEmptiesTheConditionsOfTheLevelsItFinds) {
  GuestMemory guest;
  GuestObjects objects(guest, 0x40100000, 0x40000);
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("Condition{:02}", i));
  const uint32_t locked = fixtures::LevelAsset(objects, "Debrief_Harbour", twenty);
  // 64 conditions are too many for the scan to accept as a list, while the 20 of the first level
  // are accepted; this one must keep its count.
  const uint32_t many = fixtures::LevelAsset(objects, "Debrief_Many", std::vector<std::string>(64, "Cond"));
  const uint32_t none = fixtures::LevelAsset(objects, "Debrief_None", {});
  const uint32_t broken = fixtures::LevelAsset(objects, "Debrief_Broken", {"Cond"});
  // The list pointer at +16 now leads to unmapped memory, which the pass has to get past without
  // stopping.
  guest.WriteU32(broken + 16, 0x50000000);
  const uint32_t read_only = fixtures::LevelAsset(objects, "Debrief_ReadOnly", {"Cond"});
  const uint32_t read_only_list = objects.Array({objects.String("Cond")});
  guest.Commit(0x40200000, 0x1000);
  guest.WriteArray(0x40200010, {read_only_list});
  guest.WriteU32(read_only + 16, 0x40200010);
  // The count word sits at 0x4020000C, inside the protected page, so it can be read but not set to
  // zero.
  guest.Protect(0x40200000, 0x1000, fixtures::PageAccess::kReadOnly);
  const auto count = [&](uint32_t level) { return guest.ReadU32(guest.ReadU32(level + 16) - 4); };

  LogCapture log;
  // Taken before the thread starts, so the first sleep is counted however soon it begins. A sleep
  // starting means the pass before it has finished, which makes the counts and the log ready to
  // check.
  const uint64_t sleeps = FakeSleep::Started();
  std::thread(UnlockScan, guest.base()).detach();
  ASSERT_TRUE(FakeSleep::AwaitStarted(sleeps + 1));
  EXPECT_EQ(count(locked), 0u);
  EXPECT_EQ(count(many), 64u);
  EXPECT_EQ(count(none), 0u);
  EXPECT_EQ(count(read_only), 1u);
  // The log line names the first 16 conditions but still gives the full count of 20.
  std::string listed;
  for (int i = 0; i < 16; ++i) listed += fmt::format(" 'Condition{:02}'", i);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                fmt::format("QZ7_UNLOCK_MISSIONS level {:08X} 'Debrief_Harbour' unlocked_by count=20:{} -> 0", locked,
                            listed),
                "QZ7_UNLOCK_MISSIONS pass: 1 levels unlocked"}));
  EXPECT_EQ(FakeSleep::Lengths().back(), 30000u);

  log.Clear();
  const uint32_t reloaded = fixtures::LevelAsset(objects, "Debrief_Reloaded", {"Cond"});
  FakeSleep::Allow(1);
  ASSERT_TRUE(FakeSleep::AwaitStarted(sleeps + 2));
  EXPECT_EQ(count(reloaded), 0u);
  // The total is 1 and not 2 because the level emptied in the first pass already has a count of
  // zero.
  EXPECT_EQ(log.texts().back(), "QZ7_UNLOCK_MISSIONS pass: 1 levels unlocked");

  log.Clear();
  FakeSleep::Allow(1);
  ASSERT_TRUE(FakeSleep::AwaitStarted(sleeps + 3));
  EXPECT_TRUE(log.texts().empty());  // a pass that unlocks nothing says nothing
}

// Run without QZ7_UNLOCK_MISSIONS.
class StoryUnlockOff : public ChapterRead {};

TEST_F(StoryUnlockOff, ChapterKeysKeepTheirValue) {
  EXPECT_EQ(Read("Unlock1"), kStored);
  EXPECT_TRUE(log_.texts().empty());
}

}  // namespace
