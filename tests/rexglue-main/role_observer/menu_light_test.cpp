/*
 * Drives five game-function overrides against programmed doubles in simulated guest memory and
 * checks two things: the game's own function still runs once per call, and the expected
 * QZ7_MENU_LIGHT lines appear. The fixture programs the doubles before a test and resets them
 * afterwards. A test builds a message and a node object, passes their addresses in registers
 * through Call, then reads the captured log. The three suite names are aliases of one fixture, so
 * a process can pick its tests by suite while its environment decides whether the trace is on.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "toolkit/hook_toolkit.h"
#include "role_observer/menu_light.h"

// The menu light trace. MenuLightOff runs without QZ7_MENU_LIGHT_TRACE, MenuLightOn with
// it, MenuLightBudget with it and alone in its process.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

// The constructor commits this page without access, which gives a pointer that is not null and
// still cannot be read.
constexpr uint32_t kNoAccess = 0x40F00000;
constexpr uint32_t kSelect2 = 0xA5BF143F;
constexpr uint32_t kLightEvent = 0x8900FACE;

// `hook` is the override under test, `address` finds the double behind it, and `label` is the word
// its log line must carry.
struct Node {
  GuestFunction hook;
  GuestAddress address;
  const char* label;
};
constexpr Node kNodes[] = {
    {sub_82D57A70, 0x82D57A70, "gate"}, {sub_82D5FB88, 0x82D5FB88, "fswitch"}, {sub_82D67760, 0x82D67760, "sequence"}};

class MenuLight : public testing::Test {
 protected:
  MenuLight() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    guest_.Commit(kNoAccess, 0x1000, PageAccess::kNoAccess);
    for (const GuestAddress address : Traced()) FindDouble(address)->Program();
  }
  // Test bodies program lambdas that capture their locals by reference, so the doubles must drop
  // them before another test calls in.
  ~MenuLight() override {
    for (const GuestAddress address : Traced()) FindDouble(address)->Reset();
  }
  // The constructor and destructor both walk this list, so an address added here is programmed and
  // reset alike.
  static std::vector<GuestAddress> Traced() { return {0x82D57A70, 0x82D5FB88, 0x82D67760, 0x833C87B8, 0x82D409B0}; }

  // Comparing the count before and after catches an override that swallows the game's call or
  // makes it twice. `ctx` is a copy, so register changes do not reach the test.
  void Call(GuestFunction hook, GuestAddress address, PPCContext ctx) {
    const uint64_t calls = FindDouble(address)->call_count();
    hook(ctx, guest_.base());
    EXPECT_EQ(FindDouble(address)->call_count(), calls + 1) << std::hex << address;
  }
  static PPCContext Registers(uint32_t r3, uint32_t r4, uint32_t r6 = 0) {
    PPCContext ctx{};
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ctx.r6.u64 = r6;
    return ctx;
  }
  uint32_t Message(uint32_t id) {
    const uint32_t message = objects_.Allocate(48);
    guest_.WriteU32(message + 4, id);
    return message;
  }
  // Fills the words from +0x20 to the object's end with 0x100 to 0x107, so a printed value tells
  // which word it came from.
  uint32_t NodeObject() {
    const uint32_t node = objects_.Allocate(64);
    for (uint32_t i = 0; i < 8; ++i) guest_.WriteU32(node + 0x20 + 4 * i, 0x100 + i);
    return node;
  }

  // `guest_` must stay declared before `objects_`, which is constructed from it.
  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
};

using MenuLightOff = MenuLight;
using MenuLightOn = MenuLight;
using MenuLightBudget = MenuLight;

// Uses messages and an event that do produce lines when the trace is on, so a count of zero shows
// the switch at work.
TEST_F(MenuLightOff, EveryOverrideOnlyCallsTheGame) {
  const uint32_t dispatcher_message = Message(0x771B8298);
  for (const Node& node : kNodes) Call(node.hook, node.address, Registers(NodeObject(), Message(kSelect2)));
  Call(sub_833C87B8, 0x833C87B8, Registers(0x40001064, dispatcher_message));
  Call(sub_82D409B0, 0x82D409B0, Registers(0x40001000, 0, kLightEvent));
  EXPECT_EQ(log_.Count("QZ7_MENU_LIGHT"), 0u);
}

TEST_F(MenuLightOn, NodesShowWhatANamedMessageChanged) {
  for (const Node& node : kNodes) {
    const uint32_t object = NodeObject();
    // Changes the word at +0x24 from 0x101 to 0xBEEF during the call, so the trace has to read the
    // node both before and after. Clearing r3 means the object address in the line must have been
    // kept from before the call.
    FindDouble(node.address)->Program([&](PPCContext& ctx, uint8_t*) {
      guest_.WriteU32(object + 0x24, 0xBEEF);
      ctx.r3.u64 = 0;
    });
    log_.Clear();
    Call(node.hook, node.address, Registers(object, Message(kSelect2)));
    ASSERT_EQ(log_.Count("QZ7_MENU_LIGHT"), 1u) << node.label;
    EXPECT_NE(log_.texts()[0].find(fmt::format("QZ7_MENU_LIGHT {} {:08X} Select2 tick=", node.label, object)),
              std::string::npos)
        << log_.texts()[0];
    EXPECT_NE(log_.texts()[0].find(" +20: 00000100 00000101>0000BEEF 00000102 00000103 00000104 00000105 00000106 "
                                   "00000107"),
              std::string::npos)
        << log_.texts()[0];
  }
}

TEST_F(MenuLightOn, NodesIgnoreOtherMessagesAndUnreadableObjects) {
  // 0x40F10FD0 + 64 is 0x40F11010, 16 bytes past the page end. Of the eight words from +0x20, the
  // first four are readable and the last four are not, so testing the start address alone would
  // not be enough.
  const uint32_t at_page_end = 0x40F10FD0;  // its 64 bytes run into a no-access page
  guest_.Commit(0x40F10000, 0x1000);
  guest_.Commit(0x40F11000, 0x1000, PageAccess::kNoAccess);
  const struct {
    const char* name;
    uint32_t node;
    uint32_t message;
  } cases[] = {
      {"unnamed id", NodeObject(), Message(0x12345678)},
      {"unreadable message", NodeObject(), kNoAccess},
      {"null message", NodeObject(), 0},
      {"unreadable node", kNoAccess, Message(kSelect2)},
      {"null node", 0, Message(kSelect2)},
      {"node at a page end", at_page_end, Message(kSelect2)},
  };
  for (const auto& c : cases) {
    for (const Node& node : kNodes) Call(node.hook, node.address, Registers(c.node, c.message));
    EXPECT_EQ(log_.Count("QZ7_MENU_LIGHT"), 0u) << c.name;
  }
}

TEST_F(MenuLightOn, ANodeReleasedByTheGameIsShownUnreadable) {
  const uint32_t node = 0x40F20000;
  guest_.Commit(node, 0x1000);
  // The node is readable when the call begins and loses access inside it, hence zeros from the
  // fresh page on the left of ">" and "unreadable" on the right.
  FindDouble(0x82D57A70)->Program([&](PPCContext&, uint8_t*) { guest_.Protect(node, 0x1000, PageAccess::kNoAccess); });
  Call(sub_82D57A70, 0x82D57A70, Registers(node, Message(0x0DC0EFA5)));
  EXPECT_TRUE(log_.Contains("Start tick="));
  EXPECT_TRUE(log_.Contains("+20: 00000000>unreadable 00000000>unreadable"));
}

TEST_F(MenuLightOn, DispatcherAndFireLogOnlyTheirMessagesAndEvents) {
  const uint32_t message = Message(0x771B8298);
  guest_.WriteU32(message + 8, 0x1234);
  guest_.WriteU32(message + 40, 7);
  guest_.WriteU32(message + 44, 9);
  // r3 is 0x40001064 while the line must say 40001000: the override reports the address 0x64 below
  // the one it receives.
  Call(sub_833C87B8, 0x833C87B8, Registers(0x40001064, message));
  Call(sub_833C87B8, 0x833C87B8, Registers(0x40001064, Message(0x771B8299)));
  Call(sub_833C87B8, 0x833C87B8, Registers(0x40001064, kNoAccess));
  guest_.Commit(0x40F30000, 0x1000);
  guest_.Commit(0x40F31000, 0x1000, PageAccess::kNoAccess);
  // The message starts at 0x40F30FD4, so its id at +4 is readable and matches. Only the word at
  // +44 lies in the next page, and that must be enough to suppress the line.
  guest_.WriteU32(0x40F31000 - 40, 0x771B8298);
  Call(sub_833C87B8, 0x833C87B8, Registers(0x40001064, 0x40F31000 - 44));  // its 48 bytes run into no-access
  EXPECT_EQ(log_.Count("QZ7_MENU_LIGHT dispatcher"), 1u);
  EXPECT_TRUE(log_.Contains("QZ7_MENU_LIGHT dispatcher 40001000 msg type=00001234 +40=7 +44=9 tick="));
  for (const uint32_t event : {kLightEvent, 0x067D2F67u, 0xE7FA174Du, 0x8900FACFu, 0u}) {
    Call(sub_82D409B0, 0x82D409B0, Registers(0x40002000, 0, event));
  }
  EXPECT_EQ(log_.Count("QZ7_MENU_LIGHT fire 40002000 event="), 3u);
  EXPECT_TRUE(log_.Contains("QZ7_MENU_LIGHT fire 40002000 event=8900FACE tick="));
}

TEST_F(MenuLightBudget, TwoThousandLinesAcrossThreadsThenNone) {
  const uint32_t node = NodeObject();
  const uint32_t message = Message(kSelect2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // 4 threads × 700 calls make 2800, 1400 per override. Neither reaches 2000 alone, so the
      // limit has to be shared. The overrides are called directly because Call's before-and-after
      // count would be upset by the other threads.
      for (int i = 0; i < 700; ++i) {
        PPCContext ctx = Registers(node, message, kLightEvent);
        if (t % 2 == 0) {
          sub_82D409B0(ctx, guest_.base());
        } else {
          sub_82D57A70(ctx, guest_.base());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(log_.Count("QZ7_MENU_LIGHT"), 2000u);
  EXPECT_EQ(FindDouble(0x82D409B0)->call_count() + FindDouble(0x82D57A70)->call_count(), 2800u);
  // With the budget spent, the game must still be called, which Call checks, while the line count
  // stays put.
  Call(sub_82D409B0, 0x82D409B0, Registers(node, message, kLightEvent));
  EXPECT_EQ(log_.Count("QZ7_MENU_LIGHT"), 2000u);
}

}  // namespace
