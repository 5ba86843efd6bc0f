/*
 * Calls the enqueue, input and message hooks with hand-made guest objects and counts the log lines
 * they write. Asset, Entity and the register helpers lay out what the hooks read; the asset's type
 * word, its name and the caller's return address then decide whether a line appears. Hook calls go
 * through Call, which also checks that the game's function ran exactly once, whether or not
 * anything was logged.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <string>
#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "role_observer/coop_trace.h"

// Co-op lifecycle and voice-over enqueue traces, run with QZ7_COOP_LIFECYCLE_TRACE and
// QZ7_VO_IDENTITY_TRACE; CoopTraceBudget alone in its process.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using rex::translated::FindDouble;

constexpr uint32_t kEnqueue = 0x82E61968;
constexpr uint32_t kInput = 0x82F70C00;
constexpr uint32_t kMessage = 0x82E55158;
// An address inside the mission function, whose enqueues are traced. The message trace instead
// takes the single return address below: 4 bytes further on, nothing is logged.
constexpr uint32_t kMissionCaller = 0x82F6F200;
constexpr uint32_t kMessageCaller = 0x82F710E8;

class CoopTrace : public testing::Test {
 protected:
  CoopTrace() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    for (const uint32_t address : {kEnqueue, kInput, kMessage}) FindDouble(address)->Program();
  }
  ~CoopTrace() override {
    for (const uint32_t address : {kEnqueue, kInput, kMessage}) FindDouble(address)->Reset();
  }

  // The type word stands at +0 and the pointer to the name at +8. The default type is the one the
  // traces accept.
  uint32_t Asset(const std::string& name, uint32_t type = 0x82A1CAB4) {
    const uint32_t asset = objects_.Allocate(16);
    guest_.WriteU32(asset, type);
    guest_.WriteU32(asset + 8, objects_.String(name));
    return asset;
  }
  // An entity whose (+16) + 16 holds the asset.
  uint32_t Entity(uint32_t asset) {
    const uint32_t entity = objects_.Allocate(64);
    const uint32_t holder = objects_.Allocate(32);
    guest_.WriteU32(entity + 16, holder);
    guest_.WriteU32(holder + 16, asset);
    // These two words come back in the input line as handle and flags, here 28 and 40.
    guest_.WriteU32(entity + 28, 0x28);
    guest_.WriteU32(entity + 40, 0x40);
    return entity;
  }
  // A voice-over enqueue from the mission function: the asset at r4 + 0xDC.
  void Enqueue(uint32_t asset, uint32_t entity, uint32_t caller = kMissionCaller) {
    const uint32_t context = objects_.Allocate(0x100);
    guest_.WriteU32(context + 0xDC, asset);
    const uint32_t handle_out = objects_.Allocate(4);
    // The handle is written while the game's function runs, so the trace can report 4800 only by
    // reading handle_out after the call. The captures are copies because the program outlives this
    // helper.
    FindDouble(kEnqueue)->Program([=, this](PPCContext&, uint8_t*) { guest_.WriteU32(handle_out, 0x4800); });
    PPCContext ctx{};
    ctx.r4.u64 = context;
    ctx.r5.u64 = handle_out;
    // The entity is not an argument of the enqueue: the trace takes it from r25, a register the
    // caller holds. For messages it is r31.
    ctx.r25.u64 = entity;
    ctx.lr = caller;
    Call(sub_82E61968, kEnqueue, ctx);
  }
  void Message(uint32_t entity, uint32_t handle, uint32_t kind, uint32_t hash, uint32_t result = 1,
               uint32_t caller = kMessageCaller) {
    const uint32_t message = objects_.Allocate(8);
    guest_.WriteU32(message, kind);
    guest_.WriteU32(message + 4, hash);
    // A message is logged only when the low byte of this result is not 0, so the trace has to wait
    // for the game's function to return.
    FindDouble(kMessage)->Program([=](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = result; });
    PPCContext ctx{};
    ctx.r31.u64 = entity;
    ctx.r4.u64 = handle;
    ctx.r5.u64 = message;
    ctx.lr = caller;
    Call(sub_82E55158, kMessage, ctx);
  }
  // ctx is taken by value: a test can change one register and call again with the others intact.
  void Call(GuestFunction hook, uint32_t address, PPCContext ctx) {
    const uint64_t calls = FindDouble(address)->call_count();
    hook(ctx, guest_.base());
    EXPECT_EQ(FindDouble(address)->call_count(), calls + 1);
  }

  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
};

using CoopTraceBudget = CoopTrace;

TEST_F(CoopTrace, OnlyTheListedLifecycleNamesAreTargets) {
  // Names must match in full and in case: OS_08_01_01 is listed but its beginning OS_08_01 is not,
  // and of the spellings of OS_04 just Os_04 is. The last case has a listed form of name under
  // another type word.
  const struct {
    std::string name;
    uint32_t type;
    bool target;
  } cases[] = {
      {"OS_08_01_01", 0x82A1CAB4, true},    {"OS_08_01", 0x82A1CAB4, false},        {"Os_04", 0x82A1CAB4, true},
      {"oS_04", 0x82A1CAB4, false},         {"os_04", 0x82A1CAB4, false},           {"OS_04", 0x82A1CAB4, false},
      {"OS_04_01_00_01", 0x82A1CAB4, true}, {"OS_04_01_00_01x", 0x82A1CAB4, false}, {"OS_04_00", 0x82A1CAB5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoopLifecycleTarget(guest_.base(), Asset(c.name, c.type)), c.target ? c.name : "") << c.name;
  }
  // Zero, an address just below the guest range, the first one past it, and one inside it with
  // nothing readable there: none may fault, and all give an empty name.
  for (const uint32_t unreadable : {0u, 0x3FFFFFF0u, 0xE0000000u, 0x40F00000u}) {
    EXPECT_EQ(CoopLifecycleTarget(guest_.base(), unreadable), "");
  }
}

TEST_F(CoopTrace, EnqueueFromTheMissionFunctionLogsItsTargetAndHandle) {
  // No object stands at this address: the enqueue line prints the entity's value and does not need
  // to read it.
  const uint32_t entity = 0x40ABC000;
  Enqueue(Asset("OS_08_02_03"), entity, 0x82F6FA84);  // just past the mission function
  Enqueue(Asset("OS_08_01"), entity);
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE"), 0u);
  Enqueue(Asset("OS_08_02_03"), entity, 0x82F6F160);
  ASSERT_EQ(log_.Count("QZ7_COOP_LIFECYCLE enqueue target=OS_08_02_03 entity=40ABC000 handle_out="), 1u);
  EXPECT_TRUE(log_.Contains("handle=00004800 lr=82F6F160"));
}

TEST_F(CoopTrace, InputsAreLoggedForLifecycleEntities) {
  const uint32_t entity = Entity(Asset("OS_04_02"));
  const uint32_t input = objects_.Allocate(8);
  guest_.WriteU32(input + 4, 0x17);
  PPCContext ctx{};
  ctx.r3.u64 = entity;
  ctx.r4.u64 = input;
  ctx.lr = 0x82F00000;
  Call(sub_82F70C00, kInput, ctx);
  // An entity whose asset is not listed, then no entity at all: both inputs still reach the game
  // but leave no line.
  ctx.r3.u64 = Entity(Asset("OS_09_02"));
  Call(sub_82F70C00, kInput, ctx);
  ctx.r3.u64 = 0;
  Call(sub_82F70C00, kInput, ctx);
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE input"), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_COOP_LIFECYCLE input source=OS_04_02 entity={:08X} input=00000017 "
                                "handle=00000028 flags=00000040 lr=82F00000",
                                entity)));
}

TEST_F(CoopTrace, MessagesAreLoggedOncePerHandleKindAndHash) {
  const uint32_t entity = Entity(Asset("OS_08_00"));
  Message(entity, 0x10, 2, 0xAAAA);
  Message(entity, 0x10, 2, 0xAAAA);
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE message"), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_COOP_LIFECYCLE message source=OS_08_00 entity={:08X} handle=00000010 "
                                "kind=2 hash=0000AAAA lr=82F710E8",
                                entity)));
  // A new hash and then a new handle make the second and third line. The three messages after them
  // add none.
  Message(entity, 0x10, 2, 0xBBBB);
  Message(entity, 0x11, 2, 0xBBBB);
  Message(entity, 0x11, 4, 0xCCCC);                 // kind 4
  Message(entity, 0x12, 2, 0xBBBB, 0x100);          // a result whose low byte is 0
  Message(entity, 0x13, 2, 0xBBBB, 1, 0x82F710EC);  // another caller
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE message"), 3u);
  // The main thread has already logged this handle, kind and hash. The record of what was seen
  // belongs to a thread, so the same message from another one makes a fourth line.
  std::thread other([&] { Message(entity, 0x11, 2, 0xBBBB); });  // its own record
  other.join();
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE message"), 4u);
}

TEST_F(CoopTrace, VoiceOverEnqueuesWithACounterpartAreLogged) {
  // Three reasons for no line, one at a time: a name without a counterpart, another type word, and
  // a caller outside the mission function.
  Enqueue(Asset("GT_1_no_counterpart_at_all"), 0);
  Enqueue(Asset("OS_03_02", 0x82A1CAB5), 0);
  Enqueue(Asset("OS_03_02"), 0, 0x82F70000);
  EXPECT_EQ(log_.Count("QZ7_VO_ENQUEUE"), 0u);
  const uint32_t asset = Asset("OS_03_02");
  // The entity is 0 in these calls, which this trace does not mind.
  Enqueue(asset, 0);
  Enqueue(Asset("Os_05"), 0);
  EXPECT_EQ(log_.Count("QZ7_VO_ENQUEUE"), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VO_ENQUEUE event=OS_03_02 asset={:08X} context=", asset)));
  EXPECT_TRUE(log_.Contains("bravo=false lr=82F6F200"));
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE"), 0u);  // neither is a lifecycle event
}

TEST_F(CoopTraceBudget, EachLineKindKeepsItsOwn128) {
  const uint32_t entity = Entity(Asset("OS_04_03"));
  const uint32_t asset = Asset("OS_04_03");
  for (int i = 0; i < 140; ++i) Enqueue(asset, entity);
  // The hash changes with i because a repeated message would be dropped and never use up its
  // share. Enqueues have no such filter, so the same one can be sent 140 times.
  for (uint32_t i = 0; i < 140; ++i) Message(entity, 0x10, 2, i);
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE enqueue"), 128u);
  // Had the two kinds shared one limit, the enqueues would have used it up and no message would
  // have been written.
  EXPECT_EQ(log_.Count("QZ7_COOP_LIFECYCLE message"), 128u);
}

}  // namespace
