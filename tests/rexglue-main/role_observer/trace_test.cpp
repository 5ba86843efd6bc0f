/*
 * Checks which lookups, callers, soldier queries and player lists the role trace writes to the
 * log, and that repeats stay out of it. Cases either call LogPlayers and LogCaller directly or run
 * the hooked lookups over doubles, then count the captured lines. What has been logged is
 * remembered for the life of the process, so cases that share one must use labels, entities or
 * callers of their own.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <string>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"

// The role trace, with QZ7_ROLE_TRACE set: LookupTrace in one process, LookupTraceCaps
// (which fill the trace's tables) in another.

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using rex::translated::FindDouble;

constexpr uint32_t kContext = 0x40010000;
constexpr uint32_t kList = 0x40020000;
constexpr uint32_t kEntries = 0x40030000;
constexpr uint32_t kPlayer = 0x40100000;
constexpr uint32_t kCaller = 0x83000010;

// The registry's player list with one player.
class Traced : public testing::Test {
 protected:
  // Builds the chain the trace follows: the word at 0x841A1A04 gives the context, context + 0x34
  // the list, and list + 0x78 and + 0x7C the first and end of the entries. An end 4 bytes past
  // first makes a list of one player.
  Traced() {
    guest_.Commit(0x841A0000, 0x10000);
    guest_.Commit(0x40000000, 0x400000);
    guest_.WriteU32(0x841A1A04, kContext);
    guest_.WriteU32(kContext + 0x34, kList);
    guest_.WriteU32(kList + 0x78, kEntries);
    guest_.WriteU32(kList + 0x7C, kEntries + 4);
    guest_.WriteU32(kEntries, kPlayer);
  }
  ~Traced() override { FindDouble(0x832C8058)->Reset(); }

  GuestMemory guest_;
  LogCapture log_;
};

// The two empty classes exist for their suite names, by which a test filter can run each group in
// its own process.
class LookupTrace : public Traced {};
class LookupTraceCaps : public Traced {};

TEST_F(LookupTrace, ALookupIsLoggedWhenItsResultChangesAndTheListWhenItChanges) {
  ASSERT_TRUE(IsRoleTraceEnabled());
  static constexpr char kLabel[] = "test_lookup";
  LogPlayers(guest_.base(), kLabel, kCaller, 1, 2, kPlayer, true);
  // An identical repeat: neither the lookup line nor the list line may appear again.
  LogPlayers(guest_.base(), kLabel, kCaller, 1, 2, kPlayer, true);
  EXPECT_EQ(log_.Count("QZ7_ROLE test_lookup entity=00000001 arg=2 -> 40100000"), 1u);
  EXPECT_EQ(log_.Count("QZ7_ROLE players context=40010000 list=40020000: 40100000[vt=00000000"), 1u);
  LogPlayers(guest_.base(), kLabel, kCaller, 1, 2, 0x40200000, false);
  EXPECT_EQ(log_.Count("QZ7_ROLE test_lookup entity=00000001 arg=2 -> 40200000 vt=00000000"), 1u);
  EXPECT_EQ(log_.Count("QZ7_ROLE players"), 1u);
  guest_.WriteU32(kList + 0x7C, kEntries);  // an empty list
  // The argument 3 makes this a lookup not seen before, while the emptied list accounts for the
  // second players line.
  LogPlayers(guest_.base(), kLabel, kCaller, 1, 3, 0x40200000, false);
  EXPECT_TRUE(log_.Contains("QZ7_ROLE players context=40010000 list=40020000:"));
  EXPECT_EQ(log_.Count("QZ7_ROLE players"), 2u);
}

// In Bravo mode the client player-1 lookup answers an entity caller inside a soldier
// query with the other player and every other caller with its own: one line for each.
TEST_F(LookupTrace, FlippedAndUnflippedTurnsOfALookupAreLoggedOnceEach) {
  constexpr uint32_t kStatus = 0x40070000;
  constexpr uint32_t kPartner = 0x40101000;
  guest_.WriteU8(kPartner + 0x348, 1);
  // Answers by the low byte of r3, 0 for the player and anything else for the partner, so the
  // returned address shows which index the hook passed on.
  FindDouble(0x832C2A30)->Program([this](PPCContext& ctx, uint8_t*) {
    guest_.WriteU32(ctx.r4.u32, 2);
    ctx.r3.u64 = ctx.r3.u8 == 0 ? kPlayer : kPartner;
  });
  const auto lookup = [this](uint32_t caller) {
    PPCContext ctx{};
    ctx.r3.u64 = 0;
    ctx.r4.u64 = kStatus;
    ctx.lr = caller;
    sub_832C2A30(ctx, guest_.base());
    return ctx.r3.u32;
  };
  uint32_t flipped = 0;
  // Makes the lookup while the soldier query is still running, with a return address that counts
  // as an entity caller; both are needed for the flip.
  FindDouble(0x832C8058)->Program([&](PPCContext&, uint8_t*) { flipped = lookup(0x832C52A4); });
  BravoMode.store(1);
  // The answers alternate over five turns. If both shared one remembered result, every call would
  // look like a change and give ten lines instead of two.
  for (int turn = 0; turn < 5; ++turn) {
    PPCContext query{};
    query.lr = 0x83000100;
    sub_832C8058(query, guest_.base());
    EXPECT_EQ(flipped, kPartner);
    EXPECT_EQ(lookup(0x83000104), kPlayer);
  }
  BravoMode.store(0);
  FindDouble(0x832C2A30)->Reset();
  EXPECT_EQ(log_.Count("QZ7_ROLE client_player1_lookup entity=00000000 arg=0 -> "), 2u);
  EXPECT_EQ(log_.Count("QZ7_ROLE players"), 1u);
}

TEST_F(LookupTrace, ACallerIsLoggedOncePerLabel) {
  static constexpr char kFirst[] = "first_label";
  static constexpr char kSecond[] = "second_label";
  LogCaller(kFirst, 0x83000000, 1);
  // Unlike LogPlayers, a changed result does not bring a new line here: label and caller alone
  // decide, so the 2 is never logged.
  LogCaller(kFirst, 0x83000000, 2);
  LogCaller(kSecond, 0x83000000, 3);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_ROLE caller first_label lr=83000000 -> 00000001",
                                                    "QZ7_ROLE caller second_label lr=83000000 -> 00000003"}));
}

TEST_F(LookupTrace, SoldierQuerySourceOncePerEntityAndCallerWithItsNesting) {
  // The option in the expected lines is found through two links, entity + 0x10 and then + 0x10
  // again, which gives 7.
  guest_.WriteU32(0x40200000 + 0x10, 0x40201000);
  guest_.WriteU32(0x40201000 + 0x10, 7);
  FindDouble(0x832C8058)->Program([](PPCContext& ctx, uint8_t* base) {
    // Only the outer caller starts the inner query. The inner one arrives with another return
    // address, so the recursion ends after one level.
    if (ctx.lr == 0x83000100) {
      PPCContext nested{};
      nested.r3.u64 = 0x40200000;
      nested.lr = 0x83000200;
      sub_832C8058(nested, base);
    }
    ctx.r3.u64 = 0x40300000;
  });
  // Two rounds make four queries but only two pairs of entity and caller, hence two lines.
  for (int i = 0; i < 2; ++i) {
    PPCContext ctx{};
    ctx.r3.u64 = 0x40200000;
    ctx.lr = 0x83000100;
    sub_832C8058(ctx, guest_.base());
  }
  EXPECT_EQ(log_.Count("soldier_query_source"), 2u);
  EXPECT_TRUE(log_.Contains("QZ7_ROLE soldier_query_source entity=40200000 option=7 caller=83000200 "
                            "result=40300000 role_swap=false nested=true"));
  EXPECT_TRUE(log_.Contains("QZ7_ROLE soldier_query_source entity=40200000 option=7 caller=83000100 "
                            "result=40300000 role_swap=false nested=false"));
}

TEST_F(LookupTraceCaps, CallerAndSoldierQuerySetsStopAtTheirSize) {
  static constexpr char kLabel[] = "cap_label";
  // Tries four callers more than the 4096 that fit. The exact count needs a set that no earlier
  // case in the process has used.
  for (uint32_t caller = 0; caller < 4100; ++caller) LogCaller(kLabel, caller, 0);
  EXPECT_EQ(log_.Count("QZ7_ROLE caller cap_label"), 4096u);
  // With no action the double returns at once; 520 entities from one caller then overrun the 512
  // places by eight.
  FindDouble(0x832C8058)->Program();
  for (uint32_t entity = 0; entity < 520; ++entity) {
    PPCContext ctx{};
    ctx.r3.u64 = entity;
    sub_832C8058(ctx, guest_.base());
  }
  EXPECT_EQ(log_.Count("soldier_query_source"), 512u);
}

TEST_F(LookupTraceCaps, QueryLinesStopPastTheirLimitWhileThePlayerListIsStillWatched) {
  static constexpr char kLabel[] = "many_keys";
  // Only the entity differs, so each call is a new key and the last four find no room.
  for (uint32_t entity = 0; entity < 4100; ++entity) LogPlayers(guest_.base(), kLabel, kCaller, entity, 0, 1, false);
  EXPECT_EQ(log_.Count("QZ7_ROLE many_keys"), 4096u);
  EXPECT_EQ(log_.Count("QZ7_ROLE players"), 1u);
  guest_.WriteU32(kList + 0x7C, kEntries);
  // The list is checked even when the key cannot be stored: the emptied list gives a second
  // players line, while the lookup lines stay at 4096.
  LogPlayers(guest_.base(), kLabel, kCaller, 5000, 0, 1, false);  // a key no longer stored
  EXPECT_EQ(log_.Count("QZ7_ROLE players"), 2u);
  EXPECT_EQ(log_.Count("QZ7_ROLE many_keys"), 4096u);
}

}  // namespace
