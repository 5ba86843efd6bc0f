/*
 * Follows screens from the game's push to the answer whether the level HUD is on top. Pushes go
 * through sub_830ABB10 with a double in place of the game's function, so the stack in guest memory
 * really grows while the hook logs the screen and updates FrontEndStartGameFlag and
 * LevelHudManager. Qz7LevelHudOnTop then reads the top entry of the remembered manager, checks its
 * name and keeps the answer for 500 ms for all threads. Time comes from a manual clock that the
 * cases advance themselves, and the two stored values are reset before each case.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualClock;
using rex::translated::FindDouble;

constexpr uint32_t kManagerA = 0x40010000;
constexpr uint32_t kManagerB = 0x40011000;
constexpr char kHud[] = "UI/Flow/Screen/HD";

// Screen managers whose stacks the game's push (a double) grows, and named screens.
class Screens : public testing::Test {
 protected:
  Screens() {
    guest_.Commit(0x40000000, 0x100000);
    for (const uint32_t manager : {kManagerA, kManagerB}) SetStack(manager, {});
    // Does what the hook relies on: writes the screen at the end of the stack and moves the end by
    // one word.
    FindDouble(0x830ABB10)->Program([this](PPCContext& ctx, uint8_t*) {
      const uint32_t manager = ctx.r3.u32;
      const uint32_t end = guest_.ReadU32(manager + 16);
      guest_.WriteU32(end, ctx.r4.u32);
      guest_.WriteU32(manager + 16, end + 4);
      // Both argument registers are overwritten, so a hook that read the manager or screen only
      // after the call would log 12345678 or a null screen.
      ctx.r3.u64 = 0x12345678;  // what the game returns
      ctx.r4.u64 = 0;
    });
    LevelHudManager.store(0);
    FrontEndStartGameFlag.store(false);
  }
  // The double's action captures this fixture, so it must be gone before the fixture is.
  ~Screens() override { FindDouble(0x830ABB10)->Reset(); }

  // A stack of `screens` for the manager.
  void SetStack(uint32_t manager, const std::vector<uint32_t>& screens) {
    // Word +12 holds the first entry's address and +16 the address past the last, so an empty list
    // makes them equal. Entries start at +0x100; the 65 used by the deepest case end well before
    // the next manager 0x1000 further on.
    const uint32_t first = manager + 0x100;
    for (size_t i = 0; i < screens.size(); ++i) guest_.WriteU32(first + 4 * static_cast<uint32_t>(i), screens[i]);
    guest_.WriteU32(manager + 12, first);
    guest_.WriteU32(manager + 16, first + 4 * static_cast<uint32_t>(screens.size()));
  }
  // A screen whose descriptor points at the name.
  uint32_t Screen(const std::string& name) {
    // The name is reached by two links: screen + 4 gives the descriptor at +0x10, whose word +8
    // gives the text at +0x40. Each screen takes 0x200 bytes and so has an address of its own,
    // which the cache depends on.
    const uint32_t screen = next_;
    next_ += 0x200;
    guest_.WriteU32(screen + 4, screen + 0x10);
    guest_.WriteU32(screen + 0x10 + 8, screen + 0x40);
    guest_.WriteString(screen + 0x40, name);
    return screen;
  }
  void Push(uint32_t manager, uint32_t screen) {
    PPCContext ctx{};
    ctx.r3.u64 = manager;
    ctx.r4.u64 = screen;
    sub_830ABB10(ctx, guest_.base());
  }
  void Push(uint32_t manager, const std::string& name) { Push(manager, Screen(name)); }
  bool HudOnTop() {
    ManualClock::Advance(1000);  // past every thread's cached answer
    return Qz7LevelHudOnTop(guest_.base());
  }

  GuestMemory guest_;
  LogCapture log_;
  // From here to the end of the committed range there is room for 1024 screens.
  uint32_t next_ = 0x40080000;
};

TEST_F(Screens, StartGameFlagFollowsThePushedScreens) {
  struct Case {
    const char* name;
    bool before;
    bool after;
  };
  // Only the exact, case-sensitive FE_StartGame name sets the flag; a longer name that begins with
  // it does not. Some front-end names clear it, and Options shows that others leave it as it was.
  const Case cases[] = {
      {"UI/Flow/Screen/FE_StartGame", false, true},
      {"UI/Flow/Screen/FE_Coop", true, false},
      {"UI/Flow/Screen/FE_StartGame_FE02MainMenu", false, false},
      {"UI/Flow/Screen/FE09CampaignMenu", true, false},
      {"UI/Flow/Screen/FE01TitleScreen", true, false},
      {"UI/Flow/Screen/fe_startgame", false, false},
      {"UI/Flow/Screen/Options", true, true},
  };
  for (const Case& c : cases) {
    FrontEndStartGameFlag.store(c.before);
    Push(kManagerB, c.name);
    EXPECT_EQ(FrontEndStartGameFlag.load(), c.after) << c.name;
  }
}

TEST_F(Screens, EveryPushIsLoggedWithTheManagerFromEntry) {
  // Cleared so that the first push has to record the guest base itself.
  ObservedGuestBase.store(nullptr);
  SetStack(kManagerA, {0x40000100, 0x40000200});
  Push(kManagerA, "UI/Flow/Screen/FE_StartGame");
  // The depth is taken after the game's push: two screens were there, the new one makes three.
  EXPECT_TRUE(log_.Contains("QZ7_UI_SCREEN push 'UI/Flow/Screen/FE_StartGame' manager=40010000 depth=3 solo=true"));
  EXPECT_EQ(ObservedGuestBase.load(), guest_.base());
  Push(kManagerA, 0x50000000);  // unreadable screen
  EXPECT_TRUE(log_.Contains("QZ7_UI_SCREEN push '' manager=40010000 depth=4 solo=true"));
  // With the end 8 bytes below first, the push moves it up by 4 and it is still below, so the
  // depth is given as 0 and not as a huge unsigned number.
  guest_.WriteU32(kManagerB + 16, guest_.ReadU32(kManagerB + 12) - 8);  // end below first
  Push(kManagerB, kHud);
  EXPECT_TRUE(log_.Contains("manager=40011000 depth=0"));
  // The first word on a page that cannot be read, the end on the next one.
  constexpr uint32_t kSplitManager = 0x40021000 - 16;
  // The manager is at 0x40020FF0, so its first word lies at 0x40020FFC on the blocked page and its
  // end word at 0x40021000 on a readable one. The double touches only the end word and still
  // works; the hook has to cope with the other.
  guest_.WriteU32(kSplitManager + 16, 0x40030000);
  guest_.Protect(0x40020000, 0x1000, fixtures::PageAccess::kNoAccess);
  Push(kSplitManager, kHud);
  EXPECT_TRUE(log_.Contains("manager=40020FF0 depth=0"));
  // Bad stacks and screens affect only the log; the game's function still runs once per push.
  EXPECT_EQ(FindDouble(0x830ABB10)->call_count(), 4u);
}

TEST_F(Screens, LevelHudManagerKeptByItsOwnFrontEndPushesAndResetByOthers) {
  Push(kManagerA, kHud);
  EXPECT_EQ(LevelHudManager.load(), kManagerA);
  EXPECT_TRUE(HudOnTop());
  Push(kManagerA, "UI/Flow/Screen/FE_Pause");
  EXPECT_EQ(LevelHudManager.load(), kManagerA);
  EXPECT_FALSE(HudOnTop());  // the pause screen is on top
  // A front-end name resets the remembered manager only when it is pushed on a different one;
  // FE_Pause above came from the same manager and left it in place.
  Push(kManagerB, "Levels/Frontend/Menu");
  EXPECT_EQ(LevelHudManager.load(), 0u);
  EXPECT_FALSE(HudOnTop());
  Push(kManagerB, kHud);
  Push(kManagerA, "UI/Flow/Screen/Options");  // neither HUD nor front end
  EXPECT_EQ(LevelHudManager.load(), kManagerB);
}

TEST_F(Screens, TopScreenNeedsABelievableStackAndTheExactPrefix) {
  LevelHudManager.store(kManagerA);
  struct Case {
    const char* name;
    bool on_top;
  };
  // HD_Level passes because the name is tested as a prefix, and the match is case-sensitive.
  const Case names[] = {{kHud, true},
                        {"UI/Flow/Screen/HD_Level", true},
                        {"UI/Flow/Screen/H", false},
                        {"ui/flow/screen/hd", false},
                        {"", false}};
  for (const Case& c : names) {
    SetStack(kManagerA, {Screen("UI/Flow/Screen/FE_Main"), Screen(c.name)});
    EXPECT_EQ(HudOnTop(), c.on_top) << c.name;
  }
  // All 64 entries are the same screen, so the depth alone separates this case from the one with
  // 65.
  std::vector<uint32_t> deep(64, Screen(kHud));
  SetStack(kManagerA, deep);
  EXPECT_TRUE(HudOnTop());
  deep.push_back(deep.back());
  SetStack(kManagerA, deep);
  EXPECT_FALSE(HudOnTop());  // more than 64 entries
  SetStack(kManagerA, {Screen(kHud)});
  guest_.WriteU32(kManagerA + 16, guest_.ReadU32(kManagerA + 12));
  EXPECT_FALSE(HudOnTop());  // end at first
  guest_.WriteU32(kManagerA + 12, 0);
  guest_.WriteU32(kManagerA + 16, 0x40000110);
  EXPECT_FALSE(HudOnTop());  // first of 0
}

TEST_F(Screens, CachedAnswerHoldsForTheSameTopUntilItExpires) {
  LevelHudManager.store(kManagerA);
  const uint32_t hud = Screen(kHud);
  SetStack(kManagerA, {hud});
  EXPECT_TRUE(HudOnTop());
  // Changes the text but not the address, so only the age of the answer can alter the result: it
  // holds at 499 ms and is read again at 500.
  guest_.WriteString(hud + 0x40, "UI/Flow/Screen/FE_Pause");
  ManualClock::Advance(499);
  EXPECT_TRUE(Qz7LevelHudOnTop(guest_.base()));  // same address: the cached answer
  ManualClock::Advance(1);
  EXPECT_FALSE(Qz7LevelHudOnTop(guest_.base()));
  SetStack(kManagerA, {Screen(kHud)});
  EXPECT_TRUE(Qz7LevelHudOnTop(guest_.base()));  // a new top address counts at once
}

// On the aim path: the manager's page given back while the answer is cached reads as no
// top screen, without a fault.
TEST_F(Screens, AStackGivenBackMeansNoTopScreen) {
  LevelHudManager.store(kManagerA);
  SetStack(kManagerA, {Screen(kHud)});
  EXPECT_TRUE(HudOnTop());
  ASSERT_TRUE(VirtualFree(guest_.Host(kManagerA), 0x1000, MEM_DECOMMIT));
  // The clock has not moved, so the cached "on top" is still fresh; the answer can only be false
  // if the stack is read before the cache is used.
  EXPECT_FALSE(Qz7LevelHudOnTop(guest_.base()));
}

TEST_F(Screens, CachedAnswerIsSharedByEveryThread) {
  LevelHudManager.store(kManagerA);
  const uint32_t hud = Screen(kHud);
  SetStack(kManagerA, {hud});
  EXPECT_TRUE(HudOnTop());
  guest_.WriteString(hud + 0x40, "UI/Flow/Screen/FE_Pause");
  bool other_thread = false;
  std::thread([&] { other_thread = Qz7LevelHudOnTop(guest_.base()); }).join();
  EXPECT_TRUE(other_thread);  // same top within the cache time: the answer found first
  ManualClock::Advance(500);
  // This thread renews the answer at 500 ms, and the main thread then gets the new one without the
  // clock moving. Joining first makes the plain bool fit to read.
  std::thread([&] { other_thread = Qz7LevelHudOnTop(guest_.base()); }).join();
  EXPECT_FALSE(other_thread);
  EXPECT_FALSE(Qz7LevelHudOnTop(guest_.base()));
}

TEST_F(Screens, GateChangesAreLogged) {
  // Brings the gate to off whatever an earlier case left, and the clear drops any line from that,
  // so the next call is a real change.
  HudOnTop();  // no HUD manager: off
  log_.Clear();
  LevelHudManager.store(kManagerA);
  SetStack(kManagerA, {Screen(kHud)});
  HudOnTop();
  SetStack(kManagerA, {Screen("UI/Flow/Screen/FE_Pause")});
  HudOnTop();
  // The gate is off already, so this call must not add a second line.
  HudOnTop();
  EXPECT_EQ(log_.Count("QZ7_NATIVE_MOUSE gate=on top='UI/Flow/Screen/HD'"), 1u);
  EXPECT_EQ(log_.Count("QZ7_NATIVE_MOUSE gate=off (menu/pause) top='UI/Flow/Screen/FE_Pause'"), 1u);
}

TEST_F(Screens, ScreenNamesStopAt64CharactersOrTheFirstUnprintableByte) {
  const std::string long_name(80, 'x');
  EXPECT_EQ(ReadScreenName(guest_.base(), Screen(long_name)), std::string(64, 'x'));
  // The literals are split because a hex escape takes in every hex digit after it, and the F of
  // Flow is one.
  EXPECT_EQ(ReadScreenName(guest_.base(), Screen("UI/\x7F" "Flow")), "UI/");
  EXPECT_EQ(ReadScreenName(guest_.base(), Screen("UI/\x80" "Flow")), "UI/");
  const uint32_t at_end = Screen("x");
  // Puts the name in the last four bytes of committed memory with no terminator in reach, so the
  // read has to stop at the edge and keep what it has.
  guest_.WriteU32(at_end + 0x10 + 8, 0x400FFFFC);
  guest_.WriteBytes(0x400FFFFC, "UI/F");
  EXPECT_EQ(ReadScreenName(guest_.base(), at_end), "UI/F");  // the window ends there
  EXPECT_EQ(ReadScreenName(guest_.base(), 0x3FFFFFF0), "");
}

}  // namespace
