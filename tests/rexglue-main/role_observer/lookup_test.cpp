/*
 * Calls the hooked lookups with hand-set registers and checks when they alter the game's answer. A
 * lookup may flip: for certain callers and a status of 2 it asks the game again with the other
 * index. An entity lookup that found nothing may requery: it asks the player lookup for index 1
 * and accepts only the partner. Both depend on flags that a soldier query or a requery sets on its
 * thread while it runs, so tests nest calls by programming the doubles of the game's functions.
 * The doubles' recorded calls show how often and with what registers a hook asked.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"

// The player lookups in Bravo mode. Each suite runs in a process of its own with its
// switches (see tests/CMakeLists.txt): LookupSwitchesOff without any, LookupSwapOn with
// QZ7_ROLE_SWAP_SERVER and QZ7_CLIENT_SWAP_PLAYERS, LookupTrace with QZ7_ROLE_TRACE.

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using rex::translated::FindDouble;

constexpr uint32_t kStack = 0x40080000;
constexpr uint32_t kStatus = 0x40070000;
constexpr uint32_t kHuman = 0x40100000;
constexpr uint32_t kPartner = 0x40101000;
constexpr uint32_t kQuery = 0x40200000;
constexpr uint32_t kDescriptor = 0x40201000;
// These four are return addresses placed in lr, by which the hooks tell their callers apart.
constexpr uint32_t kEntityCaller = 0x8342A77C;
constexpr uint32_t kClientEntityCaller = 0x832C52A4;
constexpr uint32_t kOtherCaller = 0x83000010;
constexpr uint32_t kSpecialCaller = 0x833CD414;
// The doubles leave this in r7, which starts as 0x1007, so a comparison shows whose register
// values came back to the caller.
constexpr uint32_t kClobbered = 0x7777;

constexpr uint32_t kServerLookup = 0x83428168;
constexpr uint32_t kClientLookup = 0x832C2A30;
constexpr uint32_t kClientEntities = 0x832C5340;
constexpr uint32_t kServerEntities = 0x8342A750;
constexpr uint32_t kSoldierQuery = 0x832C8058;

// Compares the register block as a whole, so one changed register is enough to fail.
bool SameRegisters(const PPCContext& a, const PPCContext& b) { return std::memcmp(&a, &b, kPPCRegisterBytes) == 0; }

// Guest memory with the two players, an entity query and a status word; the game's
// player-1 lookups write `status_` through their status argument and answer with the
// player of the index (0: the human, 1: the partner, else 0).
class Lookups : public testing::Test {
 protected:
  Lookups() {
    guest_.Commit(0x40000000, 0x400000);
    // The byte at 0x348 is 0 for the human and 1 for the partner; a requery that ends at the human
    // counts as nothing found.
    guest_.WriteU8(kHuman + 0x348, 0);
    guest_.WriteU8(kPartner + 0x324, 1);
    guest_.WriteU8(kPartner + 0x348, 1);
    // The hook follows two pointers' worth of data: the word at 0x10 of the query leads to the
    // descriptor, whose own word at 0x10 is the kind. Kind 2 permits a requery.
    guest_.WriteU32(kQuery + 0x10, kDescriptor);
    guest_.WriteU32(kDescriptor + 0x10, 2);
    // The two lookups take their arguments in different registers: the server's index is in r4 and
    // its status address in r5, the client's in r3 and r4.
    FindDouble(kServerLookup)->Program([this](PPCContext& ctx, uint8_t*) { AnswerLookup(ctx, ctx.r4.u8, ctx.r5.u32); });
    FindDouble(kClientLookup)->Program([this](PPCContext& ctx, uint8_t*) { AnswerLookup(ctx, ctx.r3.u8, ctx.r4.u32); });
    for (const uint32_t entities : {kClientEntities, kServerEntities}) {
      FindDouble(entities)->Program([this](PPCContext& ctx, uint8_t*) {
        ctx.r3.u64 = entity_result_;
        ctx.r7.u64 = kClobbered;
      });
    }
  }
  ~Lookups() override {
    // The programs capture the fixture or a test's locals, so they must be gone before those are.
    for (const uint32_t address : {kServerLookup, kClientLookup, kClientEntities, kServerEntities, kSoldierQuery,
                                   0x8342DE20u, 0x83433CD8u, 0x834278F8u, 0x83132EF0u}) {
      FindDouble(address)->Reset();
    }
    BravoMode.store(0);
  }

  void AnswerLookup(PPCContext& ctx, uint8_t index, uint32_t status) {
    // Writes only inside the committed window. Tests pass status addresses outside it, and the
    // double itself must not fault on them.
    if (status >= 0x40000000 && status < 0x40400000) guest_.WriteU32(status, status_);
    ctx.r3.u64 = index == 0 ? kHuman : index == 1 ? kPartner : 0;
    ctx.r7.u64 = kClobbered;
  }

  static PPCContext Registers(uint32_t caller) {
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.lr = caller;
    for (int i = 0; i < 32; ++i) (&ctx.r0)[i].u64 += 0x1000 + i;  // every register told apart
    // The loop has added 0x1001 to r1, so the stack pointer is set once more.
    ctx.r1.u64 = kStack;
    return ctx;
  }
  PPCContext Server(uint32_t caller, uint8_t index, uint32_t status = kStatus) {
    PPCContext ctx = Registers(caller);
    ctx.r3.u64 = 0x40300000;
    // Only the low byte is the index. The 0xAB above it shows whether a hook reads or passes on
    // more than that byte.
    ctx.r4.u64 = 0xAB00 | index;
    ctx.r5.u64 = status;
    sub_83428168(ctx, guest_.base());
    return ctx;
  }
  PPCContext Client(uint32_t caller, uint8_t index, uint32_t status = kStatus) {
    PPCContext ctx = Registers(caller);
    ctx.r3.u64 = 0xAB00 | index;
    ctx.r4.u64 = status;
    sub_832C2A30(ctx, guest_.base());
    return ctx;
  }
  // The client lookup asked from inside a client soldier query entered from `entered_from`.
  PPCContext ClientInsideSoldierQuery(uint32_t entered_from, uint32_t caller, uint8_t index) {
    PPCContext inner{};
    // The program refers to locals of this call, so it must be replaced before the soldier query
    // is called again.
    FindDouble(kSoldierQuery)->Program([&](PPCContext&, uint8_t*) { inner = Client(caller, index); });
    PPCContext ctx = Registers(entered_from);
    sub_832C8058(ctx, guest_.base());
    return inner;
  }
  // An entity lookup of the query; `entered_from` 0 calls it directly, else from inside
  // a client soldier query entered from there.
  PPCContext Entities(GuestFunction hook, uint32_t entered_from = 0) {
    PPCContext ctx = Registers(kOtherCaller);
    ctx.r3.u64 = kQuery;
    if (entered_from == 0) {
      hook(ctx, guest_.base());
      return ctx;
    }
    FindDouble(kSoldierQuery)->Program([&](PPCContext&, uint8_t* base) { hook(ctx, base); });
    // The query gets registers of its own: entered_from is the caller of the soldier query, while
    // the entity lookup inside keeps kOtherCaller.
    PPCContext outer = Registers(entered_from);
    sub_832C8058(outer, guest_.base());
    return ctx;
  }

  uint64_t Calls(uint32_t address) { return FindDouble(address)->call_count(); }

  GuestMemory guest_;
  // The defaults let both mechanisms act: status 2 allows a flip, and an entity result of 0 allows
  // a requery.
  uint32_t status_ = 2;
  uint32_t entity_result_ = 0;
};

class LookupSwitchesOff : public Lookups {};
class LookupSwapOn : public Lookups {};

TEST_F(LookupSwitchesOff, BravoModeOffLeavesEveryLookupAsTheGameAnswered) {
  struct Hook {
    GuestFunction function;
    uint32_t address;
  };
  const Hook hooks[] = {{sub_83428168, kServerLookup}, {sub_832C2A30, kClientLookup}, {sub_832C5340, kClientEntities},
                        {sub_8342A750, kServerEntities}, {sub_8342DE20, 0x8342DE20},  {sub_83433CD8, 0x83433CD8},
                        {sub_834278F8, 0x834278F8},      {sub_83132EF0, 0x83132EF0},  {sub_832C8058, kSoldierQuery}};
  for (const Hook& hook : hooks) {
    PPCContext answered{};
    FindDouble(hook.address)->Program([&](PPCContext& ctx, uint8_t*) {
      // An empty answer is the one that could lead to a requery in Bravo mode, so it is the one to
      // test with the mode off.
      ctx.r3.u64 = 0;
      ctx.r9.u64 = 0x9999;
      // Kept as the game's function left it; equality below means the hook changed no register
      // afterwards.
      answered = ctx;
    });
    for (const uint32_t caller : {kEntityCaller, kClientEntityCaller, kOtherCaller}) {
      PPCContext ctx = Registers(caller);
      ctx.r3.u64 = kQuery;
      // The table mixes functions with different argument layouts, so r4 and r5 both hold a
      // readable status address.
      ctx.r4.u64 = kStatus;
      ctx.r5.u64 = kStatus;
      const uint64_t calls = Calls(hook.address);
      hook.function(ctx, guest_.base());
      EXPECT_EQ(Calls(hook.address), calls + 1) << std::hex << hook.address;
      EXPECT_TRUE(SameRegisters(ctx, answered)) << std::hex << hook.address;
    }
  }
}

TEST_F(LookupSwitchesOff, ClientLookupFlipsOnlyForEntityCallersInsideASoldierQuery) {
  BravoMode.store(1);
  EXPECT_EQ(Client(kClientEntityCaller, 0).r3.u32, kHuman);  // QZ7_CLIENT_SWAP_PLAYERS unset
  EXPECT_EQ(Server(kEntityCaller, 0).r3.u32, kHuman);        // QZ7_ROLE_SWAP_SERVER unset
  EXPECT_EQ(Calls(kServerLookup), 1u);

  // Inside a soldier query the client lookup flips without its switch. It still needs an entity
  // caller, and a query entered from the special caller rules the flip out.
  EXPECT_EQ(ClientInsideSoldierQuery(kOtherCaller, kClientEntityCaller, 0).r3.u32, kPartner);
  EXPECT_EQ(ClientInsideSoldierQuery(kOtherCaller, kOtherCaller, 0).r3.u32, kHuman);
  EXPECT_EQ(ClientInsideSoldierQuery(kSpecialCaller, kClientEntityCaller, 0).r3.u32, kHuman);
}

TEST_F(LookupSwitchesOff, SoldierQueryFlagsHoldForNestedQueriesAndEndWithThem) {
  BravoMode.store(1);
  // A query nested in one entered from the special caller stays special.
  PPCContext inner{};
  // Entered twice: the outer call, known by its lr, starts the nested query, and the nested one
  // asks the lookup.
  FindDouble(kSoldierQuery)->Program([&](PPCContext& ctx, uint8_t* base) {
    if (ctx.lr == kSpecialCaller) {
      PPCContext nested = Registers(kOtherCaller);
      sub_832C8058(nested, base);
    } else {
      inner = Client(kClientEntityCaller, 0);
    }
  });
  PPCContext ctx = Registers(kSpecialCaller);
  sub_832C8058(ctx, guest_.base());
  // Index 0 stayed with the human. Had the nested query replaced the special flag with its own
  // caller's, this would be the partner.
  EXPECT_EQ(inner.r3.u32, kHuman);
  EXPECT_EQ(Client(kClientEntityCaller, 0).r3.u32, kHuman);  // the flags ended with the queries
}

// While another thread is inside a requery, every client player-1 lookup takes the path
// that asks its own thread's flags: a soldier query that is not inside a requery gives
// its lookups no requery flag of its own.
TEST_F(LookupSwitchesOff, QueryOutsideARequeryKeepsItsLookupsWhileAnotherThreadRequeries) {
  BravoMode.store(1);
  const DWORD test_thread = GetCurrentThreadId();
  std::promise<void> requery_inside;
  std::promise<void> requery_may_end;
  const std::shared_future<void> may_end = requery_may_end.get_future().share();
  bool parked = false;  // the requery's thread only
  FindDouble(kClientLookup)->Program([&](PPCContext& ctx, uint8_t*) {
    // Only the other thread may wait here, as the test thread is the one that releases it. With
    // status 2 the requery asks twice, and parked keeps the second call from setting the promise
    // again, which would throw.
    if (GetCurrentThreadId() != test_thread && !parked) {
      parked = true;
      requery_inside.set_value();
      may_end.wait();
    }
    AnswerLookup(ctx, ctx.r3.u8, ctx.r4.u32);
  });
  std::thread requery([this] { Entities(sub_832C5340); });
  requery_inside.get_future().wait();
  // Read while the other thread stands still inside the double, so the one call more comes from
  // this thread alone.
  const uint64_t calls = Calls(kClientLookup);
  // The caller is not an entity caller, so only a requery flag could cause a flip. One leaking
  // over from the other thread would give two calls and the partner.
  EXPECT_EQ(ClientInsideSoldierQuery(kOtherCaller, kOtherCaller, 0).r3.u32, kHuman);
  EXPECT_EQ(Calls(kClientLookup), calls + 1) << "asked once, for the index given";
  requery_may_end.set_value();
  requery.join();
}

TEST_F(LookupSwitchesOff, ClientEntityRequeryAnswersWithThePartnerAndKeepsEveryOtherRegister) {
  BravoMode.store(1);
  // Status 1 keeps the lookup from flipping, so index 1 stays the partner.
  status_ = 1;
  // Built from the registers Entities starts with. Only r3, the new answer, and r7, left by the
  // game's entity lookup, may differ; the lowered stack pointer must be back.
  PPCContext answered = Registers(kOtherCaller);
  answered.r3.u64 = kPartner;
  answered.r7.u64 = kClobbered;
  EXPECT_TRUE(SameRegisters(Entities(sub_832C5340), answered));
  // Asked for index 1 with the status word in the stack room given up.
  const std::vector<PPCContext> calls = FindDouble(kClientLookup)->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].r3.u8, 1);
  EXPECT_EQ(calls[0].r4.u32, kStack - 1024);
  // The stack grows downwards. With r1 at 0x4007F800 the status word at 0x4007FC00 lies above it,
  // out of reach of the frames the lookup opens below.
  EXPECT_EQ(calls[0].r1.u32, kStack - 2048);
}

TEST_F(LookupSwitchesOff, ClientEntityRequeryRules) {
  struct Case {
    const char* name;
    uint8_t bravo;
    uint32_t game_result;
    uint32_t kind;
    uint32_t status;
    uint32_t entered_from;  // 0: not inside a soldier query
    uint32_t result;
    uint64_t lookups;
  };
  // The rows after the second each change one condition of that row. In the first, the requery
  // asks for index 1, status 2 makes the lookup ask again for index 0, and the human it finds is
  // refused: two lookups and the result 0.
  const Case cases[] = {
      // status 2: the requery's index 1 flips to the human (pai 0): 0
      {"flipped to the human", 1, 0, 2, 2, 0, 0, 2},
      {"status 1 keeps the partner", 1, 0, 2, 1, 0, kPartner, 1},
      {"bravo off", 0, 0, 2, 1, 0, 0, 0},
      {"game found one", 1, 0x40105000, 2, 1, 0, 0x40105000, 0},
      {"other kind", 1, 0, 3, 1, 0, 0, 0},
      {"inside a soldier query", 1, 0, 2, 1, kOtherCaller, kPartner, 1},
      {"inside the special caller's query", 1, 0, 2, 1, kSpecialCaller, 0, 0},
  };
  for (const Case& c : cases) {
    BravoMode.store(c.bravo);
    entity_result_ = c.game_result;
    status_ = c.status;
    guest_.WriteU32(kDescriptor + 0x10, c.kind);
    // Reset clears the call count along with the program, so the double has to be programmed again
    // for each row.
    FindDouble(kClientLookup)->Reset();
    FindDouble(kClientLookup)->Program([this](PPCContext& ctx, uint8_t*) { AnswerLookup(ctx, ctx.r3.u8, ctx.r4.u32); });
    EXPECT_EQ(Entities(sub_832C5340, c.entered_from).r3.u32, c.result) << c.name;
    EXPECT_EQ(Calls(kClientLookup), c.lookups) << c.name;
  }
}

TEST_F(LookupSwitchesOff, UnreadableQueryOrDescriptorMeansNoRequery) {
  BravoMode.store(1);
  guest_.WriteU32(kQuery + 0x10, 0x50000000);
  EXPECT_EQ(Entities(sub_832C5340).r3.u32, 0u);
  // The kind word of this descriptor would lie at 0xE0000008, across the 0xE0000000 boundary from
  // the descriptor's own address.
  guest_.WriteU32(kQuery + 0x10, 0xDFFFFFF8);
  EXPECT_EQ(Entities(sub_832C5340).r3.u32, 0u);
  EXPECT_EQ(Calls(kClientLookup), 0u);
  EXPECT_EQ(Entities(sub_8342A750).r3.u32, 0u);  // and the server side needs its switch
  EXPECT_EQ(Calls(kServerLookup), 0u);
}

TEST_F(LookupSwapOn, ServerLookupFlipRules) {
  struct Case {
    const char* name;
    uint8_t bravo;
    uint32_t caller;
    uint32_t status_address;
    uint32_t status;
    uint8_t index;
    int second_index;  // -1: no second call
  };
  // A flip turns index 0 into 1 and the other indexes shown, 1 and 5, into 0. The rows with -1
  // each take away one condition of the first row and expect a single call.
  const Case cases[] = {
      {"entity caller", 1, kEntityCaller, kStatus, 2, 0, 1},
      {"index 5 flips to 0", 1, kEntityCaller, kStatus, 2, 5, 0},
      {"index 1 flips to 0", 1, 0x8342DE40, kStatus, 2, 1, 0},
      {"status 1", 1, kEntityCaller, kStatus, 1, 0, -1},
      {"unreadable status", 1, kEntityCaller, 0x50000000, 2, 0, -1},
      {"status out of range", 1, kEntityCaller, 0x30000000, 2, 0, -1},
      {"other caller", 1, kOtherCaller, kStatus, 2, 0, -1},
      {"bravo off", 0, kEntityCaller, kStatus, 2, 0, -1},
  };
  for (const Case& c : cases) {
    BravoMode.store(c.bravo);
    status_ = c.status;
    // Cleared so that a 2 left by the row before cannot pass for this row's status.
    guest_.WriteU32(kStatus, 0);
    FindDouble(kServerLookup)->Reset();
    FindDouble(kServerLookup)->Program([this](PPCContext& ctx, uint8_t*) { AnswerLookup(ctx, ctx.r4.u8, ctx.r5.u32); });
    const PPCContext ctx = Server(c.caller, c.index, c.status_address);
    const std::vector<PPCContext> calls = FindDouble(kServerLookup)->calls();
    ASSERT_EQ(calls.size(), c.second_index < 0 ? 1u : 2u) << c.name;
    if (c.second_index < 0) continue;
    // The first answer has overwritten r3 with a player, so the hook must put the original
    // argument back before it asks again.
    EXPECT_EQ(calls[1].r3.u32, 0x40300000u) << c.name;
    // Compared over the full 64 bits: the second call gets the bare index, 0 for 0xAB05, without
    // the bits above the byte.
    EXPECT_EQ(calls[1].r4.u64, static_cast<uint64_t>(c.second_index)) << c.name;
    EXPECT_EQ(calls[1].r5.u32, c.status_address) << c.name;
    EXPECT_EQ(ctx.r1.u32, kStack) << c.name;
    EXPECT_EQ(ctx.r3.u32, c.second_index == 0 ? kHuman : kPartner) << c.name;
  }
}

TEST_F(LookupSwapOn, ClientLookupFlipsForEntityCallersUnlessInsideTheSpecialCaller) {
  BravoMode.store(1);
  // With its switch on, the client lookup needs no soldier query around it. The special caller
  // still takes precedence over the switch.
  EXPECT_EQ(Client(kClientEntityCaller, 0).r3.u32, kPartner);
  EXPECT_EQ(Client(0x8342DE40, 1).r3.u32, kHuman);
  EXPECT_EQ(Client(kOtherCaller, 0).r3.u32, kHuman);
  EXPECT_EQ(ClientInsideSoldierQuery(kSpecialCaller, kClientEntityCaller, 0).r3.u32, kHuman);
  status_ = 1;
  // Status 1 rules the flip out here as well.
  EXPECT_EQ(Client(kClientEntityCaller, 0).r3.u32, kHuman);
}

TEST_F(LookupSwapOn, ServerEntityRequeryGoesThroughTheServerLookupsFlip) {
  BravoMode.store(1);
  status_ = 1;
  const PPCContext ctx = Entities(sub_8342A750);
  EXPECT_EQ(ctx.r3.u32, kPartner);
  PPCContext answered = Registers(kOtherCaller);
  answered.r3.u64 = kPartner;
  answered.r7.u64 = kClobbered;
  EXPECT_TRUE(SameRegisters(ctx, answered));
  const std::vector<PPCContext> calls = FindDouble(kServerLookup)->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The server lookup's first argument is the query itself, which the client lookup does not take.
  EXPECT_EQ(calls[0].r3.u32, kQuery);
  EXPECT_EQ(calls[0].r4.u64, 1u);
  EXPECT_EQ(calls[0].r5.u32, kStack - 1024);
  // Status 2: the requery's lookup flips (inside the requery, any caller) to the human.
  status_ = 2;
  EXPECT_EQ(Entities(sub_8342A750).r3.u32, 0u);
  // The special caller does not concern the server side.
  status_ = 1;
  // The same nesting gives 0 on the client side, where the special caller stops the requery.
  EXPECT_EQ(Entities(sub_8342A750, kSpecialCaller).r3.u32, kPartner);
}

TEST_F(LookupSwitchesOff, DescribePlayerShowsTheObjectOrOnlyItsAddress) {
  guest_.WriteU32(kPartner, 0x40110000);  // vtable
  // Slot 2 of a table of 4-byte pointers is at offset 8.
  guest_.WriteU32(0x40110000 + 8, 0x82001234);
  guest_.WriteU32(kPartner + 0x3CC, 1);
  // The soldier pointer at 0x3D8 ends at 0x3DC, the length that must be readable before any field
  // is shown.
  guest_.WriteU32(kPartner + 0x3D8, 0x40120000);
  guest_.WriteU32(0x40120000, 0x82AAB0D0);
  guest_.WriteU32(0x40120000 + 0x10, 0x40130000);
  guest_.WriteU32(0x40130000, 0x82BBBBBB);
  EXPECT_EQ(DescribePlayer(guest_.base(), kPartner),
            "40101000[vt=40110000 slot2=82001234 index=1 bot=1 pai=1 soldier=40120000 soldier_vt=82AAB0D0 "
            "soldier_data=40130000 data_vt=82BBBBBB]");
  // 0x403FFF00 + 0x3DC = 0x404002DC, past the end of the committed window at 0x40400000. The start
  // is readable, but the text falls back to the bare address.
  EXPECT_EQ(DescribePlayer(guest_.base(), 0x403FFF00), "403FFF00");  // 0x3DC bytes run past the window
  EXPECT_EQ(DescribePlayer(guest_.base(), 0x20000000), "20000000");
}

TEST_F(LookupSwitchesOff, NothingIsTracedWithoutTheSwitch) {
  LogCapture log;
  EXPECT_FALSE(IsRoleTraceEnabled());
  BravoMode.store(1);
  Client(kClientEntityCaller, 0);
  Entities(sub_832C5340);
  // Called directly, since it has to check the switch itself and not rely on its callers.
  LogCaller("label", 1, 2);
  EXPECT_EQ(log.Count("QZ7_ROLE"), 0u);
}

}  // namespace
