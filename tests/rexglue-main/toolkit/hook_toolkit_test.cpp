/*
 * Exercises the helpers used by hooks on translated guest functions, with a sample hook and
 * programmable doubles in place of the translations. The hook does its own work under a guard,
 * then passes the same context to the double, which counts the call and, once programmed, records
 * it and acts. Doubles are found by address and shared between tests, so the fixture resets them
 * afterwards. Further tests cover environment switches, limits on trace lines, guarded memory
 * access and big-endian words.
 */
#include "toolkit/hook_toolkit.h"

#include <gtest/gtest.h>
#include <rex/kernel.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "toolkit_test_translated.h"

// A hook in the shape of the hook layer's: reads LR on entry and a switch once, works
// guarded, and calls the translation exactly once.
QZ7_HOOK(82A10100);
void sub_82A10100(PPCContext& ctx, uint8_t* base) {
  // Read before the translation runs, since that call shares ctx and may change lr.
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  // A function-local static is set on the first call and kept for the process, which is why the
  // tests with the switch on and off need separate processes.
  static const bool trace = qz7::EnvPresent(L"QZ7_TEST_HOOK_TRACE");
  // __func__ is evaluated outside the lambda, where it names the hook; inside, it would name the
  // lambda's call operator. An exception ends the lambda but not the hook, so the translation
  // below still runs.
  qz7::GuardHookWork(__func__, [&] {
    if (ctx.r4.u32 == 0xDEAD) throw std::runtime_error("broken object");
    if (trace) QZ7_LOG_WARN("QZ7_TEST_HOOK r3={:08X} caller={:08X}", ctx.r3.u32, caller);
  });
  __imp__sub_82A10100(ctx, base);
}

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::PageAccess;
using rex::translated::FindDouble;

class HookToolkit : public testing::Test {
 protected:
  void TearDown() override {
    for (uint32_t address : {0x82A10000u, 0x82A10100u, 0x82A10200u}) FindDouble(address)->Reset();
  }
};

TEST_F(HookToolkit, HookTakesTheTranslationsPlaceInTheFunctionTable) {
  GuestMemory guest;
  guest.runtime().function_dispatcher()->RegisterModule("toolkit_test.xex", toolkit_test_image_info);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(0x82A10100), &sub_82A10100);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(0x82A10200), &__imp__sub_82A10200);

  // Programming without an action still matters: an unprogrammed double counts calls but keeps no
  // contexts, and calls() is read below.
  FindDouble(0x82A10100)->Program();
  PPCContext ctx{};
  ctx.r3.u64 = 0x40001000;
  ctx.lr = 0x82A10008;
  rex::runtime::ResolveIndirectFunction(0x82A10100)(ctx, guest.base());
  const auto calls = FindDouble(0x82A10100)->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].r3.u32, 0x40001000u);
  EXPECT_EQ(calls[0].lr, 0x82A10008u);
}

TEST_F(HookToolkit, ProgrammedDoublesActAndRecord) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x1000);
  rex::translated::TranslatedDouble* callee = FindDouble(0x82A10200);
  callee->Program([](PPCContext& ctx, uint8_t* base) {
    qz7::StoreBE32(qz7::GuestToHost(base, ctx.r4.u32), 0x12345678);
    ctx.r3.u64 = 7;
    PPCContext nested = ctx;
    nested.r4.u64 = 0;
    sub_82A10100(nested, base);  // calls back into a hook
  });
  PPCContext ctx{};
  ctx.r4.u64 = 0x40000010;
  __imp__sub_82A10200(ctx, guest.base());
  EXPECT_EQ(ctx.r3.u64, 7u);
  EXPECT_EQ(guest.ReadU32(0x40000010), 0x12345678u);
  EXPECT_EQ(FindDouble(0x82A10100)->call_count(), 1u);
  EXPECT_EQ(callee->call_count(), 1u);
  EXPECT_EQ(callee->calls().at(0).r4.u32, 0x40000010u);

  // Reset clears the action, the count and the recorded contexts, so the next call brings the
  // count to 1, not 2.
  callee->Reset();
  ctx.r3.u64 = 1;
  __imp__sub_82A10200(ctx, guest.base());
  EXPECT_EQ(ctx.r3.u64, 1u);  // no standing behaviour
  EXPECT_EQ(callee->call_count(), 1u);
  EXPECT_TRUE(callee->calls().empty());
  EXPECT_EQ(FindDouble(0x82A10300), nullptr);
}

TEST_F(HookToolkit, GuestCallWorksOnACopyWithTheStackLowered) {
  PPCContext seen{};
  FindDouble(0x82A10200)->Program([&](PPCContext& ctx, uint8_t*) {
    seen = ctx;
    ctx.r3.u64 = 0x99;
    ctx.r31.u64 = 0xBAD;
    ctx.f1.f64 = 2.5;
  });
  PPCContext ctx{};
  ctx.r1.u64 = 0x70001000;
  ctx.r3.u64 = 0x11;
  ctx.r31.u64 = 0x31;
  ctx.lr = 0x82A10044;
  // The callee gets a copy whose r1 is 0x70001000 - 768 = 0x70000D00. The lambda sets arguments on
  // that copy, and registers it leaves alone, such as r31, carry over. Results come back in the
  // returned context, so ctx keeps its r3 and r31 although the callee overwrites both.
  const PPCContext done = qz7::CallGuest(ctx, nullptr, __imp__sub_82A10200, 768, 0x82A10120, [](PPCContext& call) {
    call.r3.u64 = 0x40002000;
    call.r4.u64 = 1;
  });
  EXPECT_EQ(seen.r1.u64, 0x70001000u - 768);
  EXPECT_EQ(seen.r3.u64, 0x40002000u);
  EXPECT_EQ(seen.r4.u64, 1u);
  EXPECT_EQ(seen.r31.u64, 0x31u);
  EXPECT_EQ(seen.lr, 0x82A10120u);  // the call's own return address, not the hook's caller
  EXPECT_EQ(ctx.lr, 0x82A10044u);
  EXPECT_EQ(done.r3.u64, 0x99u);
  EXPECT_EQ(done.f1.f64, 2.5);
  EXPECT_EQ(ctx.r1.u64, 0x70001000u);
  EXPECT_EQ(ctx.r3.u64, 0x11u);
  EXPECT_EQ(ctx.r31.u64, 0x31u);
}

TEST_F(HookToolkit, ExceptionInAHooksOwnWorkIsLoggedAndTheGameStillRuns) {
  LogCapture log;
  FindDouble(0x82A10100)->Program();
  PPCContext ctx{};
  ctx.r4.u64 = 0xDEAD;
  sub_82A10100(ctx, nullptr);
  EXPECT_EQ(FindDouble(0x82A10100)->call_count(), 1u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].category, "core");
  EXPECT_EQ(lines[0].text, "QZ7_HOOK sub_82A10100: own work ended by an exception: broken object");
}

TEST(HookSwitchOff, NoTraceWithoutTheSwitchAndTheSwitchIsReadOnce) {
  LogCapture log;
  PPCContext ctx{};
  sub_82A10100(ctx, nullptr);
  // The hook has already run with the switch unset, so setting it now must not start the trace.
  SetEnvironmentVariableW(L"QZ7_TEST_HOOK_TRACE", L"1");
  sub_82A10100(ctx, nullptr);
  SetEnvironmentVariableW(L"QZ7_TEST_HOOK_TRACE", nullptr);
  EXPECT_FALSE(log.Contains("QZ7_TEST_HOOK"));
}

// Run in a process of its own, with QZ7_TEST_HOOK_TRACE set.
TEST(HookSwitchOn, TraceLineNamesTheHookAndGuestAddresses) {
  LogCapture log;
  PPCContext ctx{};
  ctx.r3.u64 = 0x4000ABCD;
  ctx.lr = 0x82A10010;
  sub_82A10100(ctx, nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].function, "sub_82A10100");
  EXPECT_EQ(lines[0].text, "QZ7_TEST_HOOK r3=4000ABCD caller=82A10010");
}

TEST(EnvironmentSwitches, PresenceFirstCharacterAndShortValues) {
  const wchar_t* name = L"QZ7_TEST_SWITCH";
  struct Case {
    const wchar_t* value;  // null: unset
    bool present;
    bool starts_with_one;  // in a buffer of 4 units (values up to 3 characters)
  };
  // With a 4-unit buffer, 111 fits together with its terminator, while 1111 needs 5 units and so
  // fails the first-character test despite starting with 1.
  const Case cases[] = {{nullptr, false, false}, {L"", true, false},     {L"1", true, true},  {L"1x", true, true},
                        {L"111", true, true},    {L"1111", true, false}, {L"0", true, false}, {L"x1", true, false}};
  for (const Case& c : cases) {
    SetEnvironmentVariableW(name, c.value);
    SCOPED_TRACE(c.value != nullptr ? c.value : L"(unset)");
    EXPECT_EQ(qz7::EnvPresent(name), c.present);
    EXPECT_EQ(qz7::EnvStartsWithOne(name, 4), c.starts_with_one);
  }
  SetEnvironmentVariableW(name, L"abc");
  EXPECT_EQ(qz7::EnvValue(name, 4), std::wstring(L"abc"));
  // Three characters need 4 units. A buffer that is too small gives an empty string, distinct from
  // the nullopt of an unset variable.
  EXPECT_EQ(qz7::EnvValue(name, 3), std::wstring());  // does not fit
  SetEnvironmentVariableW(name, nullptr);
  EXPECT_FALSE(qz7::EnvValue(name, 4).has_value());
}

TEST(TraceLimits, BudgetGateAndKeySetBoundTheirLines) {
  qz7::LogBudget budget(2);
  EXPECT_TRUE(budget.Take());
  EXPECT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Take());

  qz7::TimeGate gate(200);
  EXPECT_TRUE(gate.Pass());
  // A refused Pass does not restart the interval: 199 + 1 reaches 200 counted from the first Pass.
  // The second success does restart it, so the call right after is refused.
  fixtures::ManualClock::Advance(199);
  EXPECT_FALSE(gate.Pass());
  fixtures::ManualClock::Advance(1);
  EXPECT_TRUE(gate.Pass());
  EXPECT_FALSE(gate.Pass());

  qz7::BoundedKeySet<uint32_t, 2> keys;
  EXPECT_TRUE(keys.InsertNew(1));
  EXPECT_FALSE(keys.InsertNew(1));
  EXPECT_TRUE(keys.InsertNew(2));
  EXPECT_FALSE(keys.InsertNew(3));  // full: the trace has ended
}

TEST(GuardedReads, ConfirmTheRangeBeforeReading) {
  GuestMemory guest;
  guest.Commit(0x60000000, 0x1000, PageAccess::kReadWrite);
  guest.Commit(0x60001000, 0x1000, PageAccess::kReadOnly);
  guest.Commit(0x60002000, 0x1000, PageAccess::kNoAccess);
  guest.Commit(0x60003000, 0x1000, PageAccess::kGuard);
  struct Case {
    uint32_t address;
    size_t length;
    bool readable;
    bool writable;
  };
  // The first range has 0x10 bytes in each of two regions. Both can be read but the second cannot
  // be written, so checking the first region alone would give the wrong answer.
  const Case cases[] = {
      {0x60000FF0, 0x20, true, false},  // read-write into read-only: two regions
      {0x60000000, 0x1000, true, true}, {0x60001FF0, 0x20, false, false},
      {0x60003000, 4, false, false},    {0x60004000, 4, false, false},  // reserved only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    uint8_t out[0x1000];
    // Fresh pages read as zero, so a surviving 0xEE shows that a refused read did not begin
    // copying, even at 0x60001FF0, where the first 0x10 bytes are readable.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(qz7::ReadOwnMemory(guest.Host(c.address), out, c.length), c.readable);
    if (!c.readable) {
      EXPECT_EQ(out[0], 0xEE);
    }
    EXPECT_EQ(qz7::IsWritableRange(guest.Host(c.address), c.length), c.writable);
  }
}

TEST(GuestWords, AreBigEndianAtTheirMappedAddress) {
  GuestMemory guest;
  guest.Commit(0xE0000000, 0x1000);
  // Storing through GuestToHost and reading through guest.Host requires both to map the address
  // alike. Memory then holds 01 02 03 04, so the halfword two bytes in is 0x0304.
  qz7::StoreBE32(qz7::GuestToHost(guest.base(), 0xE0000010), 0x01020304);
  EXPECT_EQ(guest.ReadU32(0xE0000010), 0x01020304u);
  EXPECT_EQ(qz7::LoadBE32(guest.Host(0xE0000010)), 0x01020304u);
  EXPECT_EQ(qz7::LoadBE16(guest.Host(0xE0000012)), 0x0304u);
}

}  // namespace
