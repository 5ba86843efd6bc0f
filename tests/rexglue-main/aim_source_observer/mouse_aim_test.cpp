/*
 * Checks how gathered mouse motion becomes aim angles and turret pulses, first as plain arithmetic
 * and then through the hooked guest functions. AimScene lays out the pointer chains that the hooks
 * walk and replaces the game's own functions with doubles; a test then adds motion, calls a getter
 * or the seat step, and reads back what the setters, the pulse list and the log received. AimTrace
 * and TurretScene extend that scene for the trace lines and the turret. Time is a manual clock, so
 * cached answers and log intervals run out only when a test moves it. Flags, settings, the owning
 * thread and log budgets outlive a single test, so the fixtures reset them or step past them, and
 * some suites need a process with an environment of its own.
 */
#include <gtest/gtest.h>
#include <rex/qz7_input.h>
#include <rex/translated.h>
#include <windows.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>
#include <thread>

#include "aim_source_observer/aim_source_observer.h"
#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"
#include "toolkit/hook_toolkit.h"

// Native mouse aim and turret control on a scene of guest memory. Run with
// QZ7_NATIVE_MOUSE, QZ7_TURRET_TEST and QZ7_AIM_SOURCE_TRACE set, without a settings
// file; the poller thread this starts is held by the fake seam, so the tests set the
// window-in-front flag themselves. The suite MissingEntries runs from the folder of the
// runtime without the optional entries.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using fixtures::ManualClock;
using rex::translated::FindDouble;
namespace input = rex::qz7_input_test;

// Return addresses as the hooks see them in lr. They are compared exactly: the tests pass
// addresses 4 bytes further on and expect the aim and the turret to stay alone.
constexpr uint32_t kAimCaller = 0x82FC4CCC;
constexpr uint32_t kSeatAimCaller = 0x82FBE968;
constexpr uint32_t kYawSetter = 0x82FBD948;
constexpr uint32_t kPitchSetter = 0x82FBD970;
// First word of a soldier object. The lookups compare it, so overwriting it makes the soldier
// count as broken.
constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// New yaw is yaw + dx * radians, wrapped into one turn: 6.2 + 100 * 0.002 = 6.4, less 2 pi, gives
// about 0.117. New pitch is pitch - dy * radians, or plus when inverted, clamped to 1.48353 (85
// degrees) on either side: 1.4 + 0.2 = 1.6 becomes 1.48353. The refused rows lie just past a
// limit: more than 16384 counts, a pitch beyond 1.6, a scale outside 0.00001 to 0.05, or a value
// that is not finite.
TEST(ComputeMouseAim, TurnsCountsIntoWrappedYawAndClampedPitch) {
  const struct {
    float yaw, pitch, dx, dy;
    double radians;
    bool invert;
    bool accepted;
    // Refused rows leave these at their defaults; the loop skips them before it compares angles.
    double new_yaw = 0.0;
    double new_pitch = 0.0;
  } cases[] = {
      {6.2f, 0.0f, 100, 0, 0.002, false, true, 6.2f + 0.2 - 6.283185307179586, 0.0},
      {0.05f, 0.0f, -100, 0, 0.002, false, true, 0.05f - 0.2 + 6.283185307179586, 0.0},
      {1.0f, 1.4f, 0, -100, 0.002, false, true, 1.0, 1.48352986419518},
      {1.0f, 0.1f, 0, 100, 0.002, false, true, 1.0, 0.1f - 0.2},
      {1.0f, 0.1f, 0, 100, 0.002, true, true, 1.0, 0.1f + 0.2},
      {1.0f, -1.4f, 0, 100, 0.002, false, true, 1.0, -1.48352986419518},
      {1.0f, 1.6f, 16384, -16384, 1e-5, false, true, 1.0 + 0.16384, 1.48352986419518},
      {1.0f, 0.0f, 0, 20000, 0.002, false, false},
      {1.0f, 0.0f, -16385, 0, 0.002, false, false},
      {1.0f, 1.61f, 0, 0, 0.002, false, false},
      {kNaN, 0.0f, 1, 0, 0.002, false, false},
      {1.0f, 0.0f, kNaN, 0, 0.002, false, false},
      {1.0f, 0.0f, 1, 0, 0.051, false, false},
      {1.0f, 0.0f, 1, 0, 0.000009, false, false},
      {1.0f, 0.0f, 1, 0, std::numeric_limits<double>::infinity(), false, false},
  };
  for (const auto& c : cases) {
    const std::optional<AimAngles> angles = ComputeMouseAim(c.yaw, c.pitch, c.dx, c.dy, c.radians, c.invert);
    ASSERT_EQ(angles.has_value(), c.accepted) << c.yaw << " " << c.pitch << " " << c.dx << " " << c.dy;
    if (!angles) continue;
    EXPECT_FLOAT_EQ(angles->yaw, static_cast<float>(c.new_yaw)) << c.yaw << " " << c.dx;
    EXPECT_FLOAT_EQ(angles->pitch, static_cast<float>(c.new_pitch)) << c.pitch << " " << c.dy;
    // The wrapped yaw has to stay below one turn even after rounding to float, so the upper bound
    // is the float nearest to 2 pi and is itself excluded.
    EXPECT_GE(angles->yaw, 0.0f);
    EXPECT_LT(angles->yaw, 6.2831855f);
  }
}

// Each axis is counts * 0.016 * its sensitivity, with y negated unless inverted. If the larger
// component passes 1, both are divided by it, which keeps the direction: (100, 50) gives (1.6,
// -0.8) and then (1, -0.5). Zero motion is a valid zero pulse, while a sensitivity outside 0.01 to
// 10 or more than 16384 counts gives no pulse.
TEST(ComputeTurretPulse, KeepsTheDirectionAndCapsAtOne) {
  const struct {
    float dx, dy;
    double h, v;
    bool invert;
    bool accepted;
    float x = 0.0f;
    float y = 0.0f;
  } cases[] = {
      {10, 0, 1.625548755750484, 1.0, false, true, static_cast<float>(10 * 0.016 * 1.625548755750484), 0.0f},
      {100, 50, 1.0, 1.0, false, true, 1.0f, -0.5f},
      {100, 50, 1.0, 1.0, true, true, 1.0f, 0.5f},
      {-10, 20, 2.0, 0.5, false, true, -0.32f, -0.16f},
      {0, 0, 1.0, 1.0, false, true, 0.0f, 0.0f},
      {10, 0, 0.005, 1.0, false, false},
      {10, 0, 12.0, 1.0, false, false},
      {0, 10, 1.0, 0.005, false, false},
      {10, 0, 1.0, 10.5, false, false},
      // Each sensitivity's limits are settings the file accepts.
      {10, 10, 0.01, 1.0, false, true, static_cast<float>(10 * 0.016 * 0.01), -0.16f},
      {10, 10, 1.0, 0.01, false, true, 0.16f, static_cast<float>(-10 * 0.016 * 0.01)},
      {1, 1, 10.0, 1.0, false, true, 0.16f, -0.016f},
      {1, 1, 1.0, 10.0, false, true, 0.016f, -0.16f},
      {16385, 0, 1.0, 1.0, false, false},
      {kNaN, 0, 1.0, 1.0, false, false},
      {1, 1, std::numeric_limits<double>::quiet_NaN(), 1.0, false, false},
  };
  for (const auto& c : cases) {
    const std::optional<TurretPulse> pulse = ComputeTurretPulse(c.dx, c.dy, c.h, c.v, c.invert);
    ASSERT_EQ(pulse.has_value(), c.accepted) << c.dx << " " << c.dy << " " << c.h << " " << c.v;
    if (!pulse) continue;
    EXPECT_FLOAT_EQ(pulse->x, c.x);
    EXPECT_FLOAT_EQ(pulse->y, c.y);
  }
}

// The human player with soldier and weapons behind the game's root, an aim record with
// its links, a guest stack, the level HUD on top, and getter doubles that call the source
// hook as the game's getter does.
class AimScene : public testing::Test {
 protected:
  // guest_ has to exist before objects_, which allocates from it; the order of the member
  // declarations ensures that.
  AimScene() : objects_(guest_, fixtures::NextObjectWindow(), 0x10000) {
    guest_.CommitGameGlobals();
    guest_.CommitStack();
    player_ = Player();
    second_player_ = Player();
    const uint32_t game = objects_.Allocate(256);
    const uint32_t root = objects_.Allocate(64);
    // The chain the player lookup walks: the global word points to root, root + 52 to game, and
    // game + 184 to the first local player. game + 152 and game + 156 hold the begin and the end
    // of an array of player pointers, so two players of 4 bytes each end at list + 8.
    guest_.WriteU32(0x841350DC, root);
    guest_.WriteU32(root + 52, game);
    guest_.WriteU32(game + 184, player_.player);
    const uint32_t list = objects_.Allocate(8);
    guest_.WriteU32(list, player_.player);
    guest_.WriteU32(list + 4, second_player_.player);
    guest_.WriteU32(game + 152, list);
    guest_.WriteU32(game + 156, list + 8);
    record_ = AimRecord();
    ShowLevelHud(true);
    GameWindowInFront.store(true);
    DirectMouse.store(true);
    ManualClock::Advance(300);  // past the previous test's lookups
    MouseOwnerThread();         // this game thread has aimed before
    // Motion, taken keys and pulses are kept outside the scene. Without this reset the exact
    // comparisons of keys and pulses would include those of an earlier test.
    input::Reset();
    // Gives each double an empty body first; the lines below replace it for the functions that
    // must have an effect. The rest only record their calls.
    for (uint32_t address : kDoubles) FindDouble(address)->Program();
    // source_record_ is read at call time, so a test can swap the record or set it to 0 after the
    // scene is built.
    FindDouble(0x830733D8)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = source_record_; });
    for (const uint32_t getter : {0x82FF3F10u, 0x82FF3FB0u}) {
      FindDouble(getter)->Program([this](PPCContext& ctx, uint8_t* base) {
        for (int i = 0; i < source_calls_; ++i) {
          // The source hook gets a copy of the registers because its answer lands in r3, which
          // would otherwise replace the weapon the getter was called with.
          PPCContext source = ctx;
          sub_830733D8(source, base);
        }
      });
    }
    // The setter doubles store f1 in the record as float, yaw at +12 and pitch at +16, so the next
    // getter call starts from the moved aim and tests can read the result from guest memory.
    for (const auto& [setter, offset] : {std::pair{kYawSetter, 12u}, std::pair{kPitchSetter, 16u}}) {
      FindDouble(setter)->Program([this, offset = offset](PPCContext& ctx, uint8_t*) {
        guest_.WriteF32(ctx.r3.u32 + offset, static_cast<float>(ctx.f1.f64));
      });
    }
  }
  ~AimScene() override {
    // The programmed bodies hold this scene's address and the doubles outlive it, so they must be
    // cleared before the scene is gone.
    for (uint32_t address : kDoubles) FindDouble(address)->Reset();
  }

  // Guest addresses, to be used through guest_ and not as host pointers.
  struct PlayerObjects {
    uint32_t player;
    uint32_t soldier;
    uint32_t weapons;
  };
  // Builds one player the lookups accept: player + 1004 leads through a holder to the soldier, and
  // soldier + 1380 to the weapons object the getters receive in r3. The floats at soldier + 1152
  // and + 1156 are what the turret's log line shows as seat yaw and seat pitch.
  PlayerObjects Player() {
    PlayerObjects made{};
    made.player = objects_.Allocate(1024);
    guest_.WriteU32(made.player, 0x82A3F850);
    made.soldier = objects_.Allocate(1400);
    guest_.WriteU32(made.soldier, kSoldierVtable);
    guest_.WriteF32(made.soldier + 1152, 0.5f);
    guest_.WriteF32(made.soldier + 1156, -0.25f);
    const uint32_t holder = objects_.Allocate(16);
    // The holder stores an address 4 bytes into the soldier, so the lookup has to step back 4
    // bytes to reach the object and its vtable word.
    guest_.WriteU32(holder, made.soldier + 4);
    guest_.WriteU32(made.player + 1004, holder);
    made.weapons = objects_.Allocate(64);
    guest_.WriteU32(made.weapons, 0x82AAB3B0);
    guest_.WriteU32(made.soldier + 1380, made.weapons);
    return made;
  }

  // Makes a record that passes the aim checks: a readable linked object at +8, angles at +12 and
  // +16, finite floats at +32 and +36. It also becomes the record the source double answers with,
  // so the newest one made is in use.
  uint32_t AimRecord(float yaw = 1.0f, float pitch = 0.2f) {
    const uint32_t record = objects_.Allocate(64);
    const uint32_t link = objects_.Allocate(32);
    guest_.WriteU32(record + 8, link);
    guest_.WriteF32(record + 12, yaw);
    guest_.WriteF32(record + 16, pitch);
    guest_.WriteF32(record + 32, 1.0f);
    guest_.WriteF32(record + 36, 1.0f);
    source_record_ = record;
    return record;
  }

  // The level HUD's manager with the HUD screen (or a pause screen) on top.
  void ShowLevelHud(bool on_top) {
    // The manager holds the begin and the end of a stack of screens at +12 and +16. With one entry
    // that entry is the top, and the gate follows it through screen + 4 and descriptor + 8 to the
    // screen's name. Each call moves the clock by 60 ms, which tests with exact times have to
    // count in.
    const uint32_t manager = objects_.Allocate(32);
    const uint32_t stack = objects_.Allocate(8);
    const uint32_t screen = objects_.Allocate(16);
    const uint32_t descriptor = objects_.Allocate(16);
    guest_.WriteU32(manager + 12, stack);
    guest_.WriteU32(manager + 16, stack + 4);
    guest_.WriteU32(stack, screen);
    guest_.WriteU32(screen + 4, descriptor);
    guest_.WriteU32(descriptor + 8, objects_.String(on_top ? "UI/Flow/Screen/HDGameplay" : "UI/Flow/Screen/Pause"));
    LevelHudManager.store(manager);
    ManualClock::Advance(60);  // past the gate's 50 ms answer
  }

  PPCContext GetterCall(uint32_t weapon, uint32_t lr = kAimCaller) {
    PPCContext ctx{};
    // Leaves 0x100 bytes above the stack pointer as the caller's frame and enough room below it
    // for the 512 bytes the hook takes for its setter calls.
    ctx.r1.u64 = GuestMemory::kStackTop - 0x100;
    ctx.r3.u64 = weapon;
    ctx.lr = lr;
    return ctx;
  }
  // One yaw getter call of the game's aim code; the context as the hook left it.
  PPCContext GetYaw(uint32_t weapon, uint32_t lr = kAimCaller) {
    PPCContext ctx = GetterCall(weapon, lr);
    sub_82FF3F10(ctx, guest_.base());
    return ctx;
  }
  // Counts moves by the yaw setter alone, since a move calls both setters. Direct calls of the yaw
  // setter's hook reach the same double and count here too.
  uint64_t Moves() const { return FindDouble(kYawSetter)->call_count(); }

  // The destructor resets just these, so a double the constructor programs has to be listed here.
  static constexpr uint32_t kDoubles[] = {0x82FF3F10, 0x82FF3FB0, 0x830733D8, kYawSetter, kPitchSetter,
                                          0x82FBDC28, 0x83A568F0};

  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
  PlayerObjects player_{};
  PlayerObjects second_player_{};
  uint32_t record_ = 0;
  // What the source double returns in r3; 0 stands for a getter call without an aim record.
  uint32_t source_record_ = 0;
  // How often a getter double calls the source hook within one call. 0 gives a getter that never
  // asks for a source.
  int source_calls_ = 1;
};

// 100 counts at 0.002 radians turn the yaw from 1.0 to 1.2; -50 counts raise the pitch from 0.2 to
// 0.3. The second source call must neither take motion again nor call the setters a second time.
TEST_F(AimScene, TheHumansGetterMovesTheAimOnceThroughBothSetters) {
  input::AddMouseMotion(100, -50);
  source_calls_ = 2;  // a second source call inside the same getter call
  const PPCContext after = GetYaw(player_.weapons);
  EXPECT_EQ(FindDouble(0x82FF3F10)->call_count(), 1u);
  ASSERT_EQ(Moves(), 1u);
  ASSERT_EQ(FindDouble(kPitchSetter)->call_count(), 1u);
  const PPCContext yaw_call = FindDouble(kYawSetter)->calls()[0];
  const PPCContext pitch_call = FindDouble(kPitchSetter)->calls()[0];
  for (const PPCContext& call : {yaw_call, pitch_call}) {
    // The setters run on a guest frame 512 bytes below the getter's stack pointer, so what they
    // save there cannot overwrite the frame of the call they interrupt.
    EXPECT_EQ(call.r1.u64, GuestMemory::kStackTop - 0x100 - 512);
    EXPECT_EQ(call.r3.u32, record_);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(yaw_call.f1.f64), 1.0f + 0.2f);
  EXPECT_FLOAT_EQ(static_cast<float>(pitch_call.f1.f64), 0.2f + 0.1f);
  EXPECT_FLOAT_EQ(guest_.ReadF32(record_ + 12), 1.2f);
  EXPECT_EQ(after.r1.u64, GuestMemory::kStackTop - 0x100);  // the hook's own registers stay
  // Motion is taken under the record's address as its key. One key in the list proves that the two
  // source calls led to one take.
  EXPECT_EQ(input::ConsumeKeys(), std::vector<uint32_t>{record_});
  EXPECT_EQ(HumanSoldier.load(), player_.soldier);
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE bridge=v1 normal-human-original-setters"));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_NATIVE_MOUSE source={:08X} dx=100 dy=-50", record_)));
}

// The clock stands still in the loop, so the three moves fall into one interval of the log line
// while the aim itself moves each time.
TEST_F(AimScene, EachGetterCallMovesOnceAndTheSourceLineWaits200Ms) {
  for (int i = 0; i < 3; ++i) {
    input::AddMouseMotion(10, 0);
    GetYaw(player_.weapons);
  }
  EXPECT_EQ(Moves(), 3u);
  EXPECT_EQ(log_.Count("QZ7_NATIVE_MOUSE source="), 1u);
  ManualClock::Advance(200);
  ShowLevelHud(true);
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);
  EXPECT_EQ(log_.Count("QZ7_NATIVE_MOUSE source="), 2u);
}

TEST_F(AimScene, EveryGateKeepsTheGamesOwnAim) {
  // Adds motion, calls the getter and expects neither a setter call nor a changed yaw. Moves() is
  // compared with 0 throughout, so these checks must come before the first real move of the test.
  const auto expect_no_move = [&](const char* gate) {
    input::AddMouseMotion(100, 0);
    GetYaw(player_.weapons);
    EXPECT_EQ(Moves(), 0u) << gate;
    EXPECT_FLOAT_EQ(guest_.ReadF32(record_ + 12), 1.0f) << gate;
  };
  GameWindowInFront.store(false);
  expect_no_move("window not in front");
  GameWindowInFront.store(true);
  DirectMouse.store(false);
  expect_no_move("stick fallback");
  DirectMouse.store(true);
  ShowLevelHud(false);
  expect_no_move("pause screen on top");
  ShowLevelHud(true);
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 0u) << "the motion gathered behind the pause screen is dropped";
  guest_.WriteF32(record_ + 16, 1.7f);
  expect_no_move("pitch beyond 1.6");
  guest_.WriteF32(record_ + 16, 0.2f);
  guest_.WriteF32(record_ + 32, kNaN);
  expect_no_move("record value not finite");
  guest_.WriteF32(record_ + 32, 1.0f);
  const uint32_t link = guest_.ReadU32(record_ + 8);
  guest_.WriteU32(record_ + 8, 0);
  expect_no_move("no linked object");
  // Nothing is committed at this guest address, so it stands for a pointer that is set but cannot
  // be followed.
  guest_.WriteU32(record_ + 8, 0x30000000);
  expect_no_move("linked object unreadable");
  guest_.WriteU32(record_ + 8, link);
  guest_.WriteU32(link + 8, 0x30000000);
  expect_no_move("second link unreadable");
  guest_.WriteU32(link + 8, 0);
  source_record_ = 0;
  expect_no_move("no aim record");
  source_record_ = record_;
  // Drops the counts left by the gates above, so that the 20000 counts alone decide the next
  // check.
  input::Reset();
  input::AddMouseMotion(0, 20000);
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 0u) << "motion over 16384";
  input::Reset();
  input::SetConsumeAnswersZero(true);
  expect_no_move("consume answering 0");
  // Also turns the zero answer off again; without that the move at the end of the test could not
  // happen.
  input::Reset();
  // Other callers, the pitch getter, other weapons and a stack without room.
  input::AddMouseMotion(100, 0);
  GetYaw(player_.weapons, 0x82FC4CD0);
  PPCContext pitch = GetterCall(player_.weapons);
  sub_82FF3FB0(pitch, guest_.base());
  GetYaw(second_player_.weapons);
  PPCContext low_stack = GetterCall(player_.weapons);
  // A 512-byte frame below 700 would start at 188, too low for a guest stack, so the hook must
  // leave the aim alone.
  low_stack.r1.u64 = 700;
  sub_82FF3F10(low_stack, guest_.base());
  EXPECT_EQ(Moves(), 0u);
  // The game's own getter runs on each call, whatever the gates say: twelve yaw calls up to the
  // consume check, then three more and one pitch call.
  EXPECT_EQ(FindDouble(0x82FF3F10)->call_count() + FindDouble(0x82FF3FB0)->call_count(), 16u);
  // All gates open again: the motion gathered since the last take moves the aim.
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 1u);
}

// Only this thread's motion: the recorded double holds the value each setter call got.
float LastYawSet() { return static_cast<float>(FindDouble(kYawSetter)->calls().back().f1.f64); }

TEST_F(AimScene, MotionGatheredWhileTheLevelHudIsCoveredNeverMovesTheAimLater) {
  ShowLevelHud(false);
  for (int i = 0; i < 3; ++i) {
    input::AddMouseMotion(1000, 0);  // about 115 degrees each
    GetYaw(player_.weapons);
  }
  EXPECT_EQ(Moves(), 0u);
  // While the HUD is covered the hook still takes the motion, but under key 0 instead of a record,
  // which throws it away. If it were left to gather, 3000 counts would turn the aim by 6 radians
  // once the HUD is back.
  EXPECT_EQ(input::ConsumeKeys(), (std::vector<uint32_t>{0, 0, 0}));
  ShowLevelHud(true);
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);
  ASSERT_EQ(Moves(), 1u);
  EXPECT_FLOAT_EQ(LastYawSet(), 1.0f + 10 * 0.002f);
}


// Both players' getters answer with the same record here, so only the weapons object in r3 decides
// whose call moves the aim. The first player's call must leave the motion in place, because the
// second call moves with it.
TEST_F(AimScene, TheSecondUserWithMouseAndKeyboardAimsTheirOwnSoldier) {
  input::SetMouseKeyboardUser(1);
  input::AddMouseMotion(100, 0);
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 0u);
  GetYaw(second_player_.weapons);
  EXPECT_EQ(Moves(), 1u);
  EXPECT_EQ(HumanSoldier.load(), second_player_.soldier);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_NATIVE_MOUSE local_player={:08X} soldier={:08X}", second_player_.player,
                                        second_player_.soldier)));
}

// The second user's player is the first listed one before the list's end that is not the
// first local player, has the player class and a zero byte at +804.
TEST_F(AimScene, TheSecondUserIsTheFirstOtherHumanPlayerBeforeTheListsEnd) {
  input::SetMouseKeyboardUser(1);
  const PlayerObjects ai = Player();
  guest_.WriteU8(ai.player + 804, 1);
  const PlayerObjects other_class = Player();
  // The vtable of a different class, 4 bytes past the player's. This entry and the AI player stand
  // before the second player, so the search has to skip both and go on.
  guest_.WriteU32(other_class.player, 0x82A3F854);
  const uint32_t game = guest_.ReadU32(guest_.ReadU32(0x841350DC) + 52);
  const uint32_t list = objects_.Allocate(16);
  const uint32_t listed[] = {player_.player, ai.player, other_class.player, second_player_.player};
  for (uint32_t i = 0; i < 4; ++i) guest_.WriteU32(list + 4 * i, listed[i]);
  guest_.WriteU32(game + 152, list);
  guest_.WriteU32(game + 156, list + 12);  // the second player lies right after the end
  input::AddMouseMotion(100, 0);
  for (const uint32_t weapons : {player_.weapons, ai.weapons, other_class.weapons, second_player_.weapons}) {
    GetYaw(weapons);
  }
  EXPECT_EQ(Moves(), 0u);
  guest_.WriteU32(game + 156, list + 16);
  // The lookup's answer is kept for a time. The 250 ms here and the 60 ms in ShowLevelHud let it
  // run out, so the longer list is read. The motion added above is still waiting, as none of the
  // four calls took it.
  ManualClock::Advance(250);
  ShowLevelHud(true);
  GetYaw(second_player_.weapons);
  EXPECT_EQ(Moves(), 1u);
  EXPECT_EQ(HumanSoldier.load(), second_player_.soldier);
}

TEST_F(AimScene, TheMouseGoesToAnotherThreadAfter2000MsWithoutClaims) {
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);
  ASSERT_EQ(Moves(), 1u);
  // Runs one getter call with motion on a fresh thread and returns how many moves it added. The
  // join comes before the count is read, so the two threads never touch the scene at the same
  // time.
  const auto other_thread_moves = [&] {
    const uint64_t before = Moves();
    std::thread([&] {
      input::AddMouseMotion(10, 0);
      GetYaw(player_.weapons);
    }).join();
    return Moves() - before;
  };
  EXPECT_EQ(other_thread_moves(), 0u);
  ManualClock::Advance(1999);
  ShowLevelHud(true);  // +60 ms: the last claim was 2059 ms ago
  // The other thread takes the mouse and drops what was gathered while it waited; its
  // next motion moves the aim.
  const float yaw = guest_.ReadF32(record_ + 12);
  uint64_t moves_at_takeover = 0;
  std::thread([&] {
    // These 500 counts and the 10 from the refused try above are dropped at the takeover. Kept,
    // they would add 1.02 radians to the yaw that is compared below.
    input::AddMouseMotion(500, 0);
    GetYaw(player_.weapons);
    moves_at_takeover = Moves();
    input::AddMouseMotion(10, 0);
    GetYaw(player_.weapons);
  }).join();
  EXPECT_EQ(moves_at_takeover, 1u);
  EXPECT_EQ(Moves(), 2u);
  EXPECT_FLOAT_EQ(LastYawSet(), yaw + 10 * 0.002f);
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE owner_thread="));
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);  // the first thread waits now
  EXPECT_EQ(Moves(), 2u);
}

TEST_F(AimScene, AClaimNewerThanTheTimeReadIsFresh) {
  ManualClock::Advance(2000);  // past the claims of an earlier test's threads
  ASSERT_TRUE(MouseOwnerThread());
  // Another thread read the time just before this thread's claim, at a tick boundary.
  ManualClock::Set(ManualClock::Now() - 1);
  bool taken = true;
  std::thread([&] { taken = MouseOwnerThread(); }).join();
  // Back to the time of the claim, so that the last check again sees a current owner.
  ManualClock::Advance(1);
  EXPECT_FALSE(taken);
  EXPECT_TRUE(MouseOwnerThread());
}

// Breaks one link of the lookup at a time: the root pointer, the game pointer, the holder, the
// soldier's vtable and the weapons pointer. The old value goes back at the end of each round, so
// the next round tests its own link alone.
TEST_F(AimScene, UnreadableLookupChainsLeaveTheGetterAlone) {
  const uint32_t root = guest_.ReadU32(0x841350DC);
  for (const auto& [address, value] : {std::pair{0x841350DCu, 0x30000000u}, std::pair{root + 52, 0xE0000000u},
                                       std::pair{player_.player + 1004, 0u}, std::pair{player_.soldier, 1u},
                                       std::pair{player_.soldier + 1380, 0x7FFFFFF0u}}) {
    const uint32_t kept = guest_.ReadU32(address);
    guest_.WriteU32(address, value);
    // Moves past the kept lookup result; otherwise the hook would go on using the chain from
    // before the change.
    ManualClock::Advance(300);
    ShowLevelHud(true);
    input::AddMouseMotion(10, 0);
    GetYaw(player_.weapons);
    EXPECT_EQ(Moves(), 0u) << std::hex << address;
    guest_.WriteU32(address, kept);
  }
}

// The aim code's region cache answers for 999 ms; a page the game gives back meanwhile
// reads as unreadable (the clock stands still here).
TEST_F(AimScene, PagesGivenBackWhileTheRegionCacheStillAnswersReadAsUnreadable) {
  constexpr uint32_t kWindow = 0x40E00000;
  // Three pages of 0x1000 bytes. The record starts 12 bytes before the second page, so its link
  // word at +8 is the last word of the first page and the yaw at +12 opens the second. Each page
  // can then be given back on its own.
  guest_.Commit(kWindow, 0x3000);
  // The record's link word ends the first page, its angles begin the second; the link,
  // a word and a stick record lie on the third.
  const uint32_t record = kWindow + 0x1000 - 12;
  const uint32_t link = kWindow + 0x2000;
  const uint32_t word = kWindow + 0x2100;
  const uint32_t stick = kWindow + 0x2200;
  guest_.WriteU32(record + 8, link);
  guest_.WriteF32(record + 12, 1.0f);
  guest_.WriteF32(record + 16, 0.2f);
  guest_.WriteF32(record + 32, 1.0f);
  guest_.WriteF32(record + 36, 1.0f);
  guest_.WriteU32(word, 0x12345678);
  guest_.WriteU16(stick + 12, 0x0100);
  source_record_ = record;
  const auto stick_read = [&] {
    PPCContext ctx{};
    ctx.r4.u64 = stick;
    ctx.lr = 0x82F86AC0;  // a no-drain reader: the analog reader's counts stay for the turret test
    sub_83A568F0(ctx, guest_.base());
  };
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);
  ASSERT_EQ(Moves(), 1u);
  EXPECT_EQ(ReadAimWord(guest_.base(), word), 0x12345678u);
  stick_read();
  EXPECT_TRUE(log_.Contains("QZ7_TURRET_INPUT caller=82F86AC0 user=0 calls=1 nonzero=1 rx=256 ry=0"));

  ASSERT_TRUE(VirtualFree(guest_.Host(kWindow), 0x1000, MEM_DECOMMIT));
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 1u) << "the link word is gone";

  // Memory committed again reads as zero, so the link word has to be written anew. The angles kept
  // their values because their page was never given back.
  guest_.Commit(kWindow, 0x1000);
  guest_.WriteU32(record + 8, link);
  ASSERT_TRUE(VirtualFree(guest_.Host(kWindow + 0x2000), 0x1000, MEM_DECOMMIT));
  input::AddMouseMotion(10, 0);
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 2u) << "the link's own link reads as none";
  EXPECT_EQ(ReadAimWord(guest_.base(), word), std::nullopt);
  stick_read();
  // Both stick reads reached the game's own reader, the second with its record's page already
  // gone.
  EXPECT_EQ(FindDouble(0x83A568F0)->call_count(), 2u);
}

// The aim trace: bursts of recorded calls, the seat chain, getter samples, the
// performance line.
class AimTrace : public AimScene {
 protected:
  AimTrace() {
    // These functions are only traced, so empty doubles are enough: the tests look at the log and
    // at call counts.
    for (uint32_t address : kTraced) FindDouble(address)->Program();
  }
  ~AimTrace() override {
    for (uint32_t address : kTraced) FindDouble(address)->Reset();
    // A burst left running would go on recording into the next test and write its dump to that
    // test's log.
    AimBurstOn.store(false);
  }
  static void StartBurst() {
    // The deadline is stored before the flag, so a hook that sees the burst on never reads the
    // deadline of an earlier one.
    AimBurstDeadline.store(ManualClock::Now() + 10000);
    AimBurstOn.store(true);
  }
  // Calls a hook directly with a chosen object, caller and float arguments, which together decide
  // the entry the call is counted under and its last value.
  void CallTraced(GuestFunction hook, uint32_t r3, uint32_t lr, double f1 = 0.0, double f2 = 0.0) {
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop - 0x100;
    ctx.r3.u64 = r3;
    ctx.lr = lr;
    ctx.f1.f64 = f1;
    ctx.f2.f64 = f2;
    hook(ctx, guest_.base());
  }
  // The dump's entry lines in their order.
  std::vector<std::string> DumpedEntries() const {
    std::vector<std::string> entries;
    for (const std::string& text : log_.texts()) {
      if (text.starts_with("QZ7_AIM_BURST ") && !text.starts_with("QZ7_AIM_BURST end") &&
          !text.starts_with("QZ7_AIM_BURST seat_stack")) {
        entries.push_back(text);
      }
    }
    return entries;
  }

  static constexpr uint32_t kTraced[] = {0x82FBDBC8, 0x82FBFC70, 0x82FBFD28, 0x82FBE8D0};
};

TEST_F(AimTrace, ABurstCountsCallsByLabelCallerObjectAndVtableAndDumpsTheMostFrequent) {
  FindDouble(kPitchSetter)->Program();  // set on an unreadable object below
  // Passed on to the setter but not recorded, as no burst is running: the dump below has 100
  // entries, not 101.
  CallTraced(sub_82FBD948, record_, 0x82F00000, 0.5);
  EXPECT_EQ(FindDouble(kYawSetter)->call_count(), 1u);
  StartBurst();
  // 100 distinct objects, object i set i + 1 times: the dump shows the 80 most frequent.
  const uint32_t objects = objects_.Allocate(100 * 16);
  for (uint32_t i = 0; i < 100; ++i) {
    guest_.WriteU32(objects + 16 * i, 0x82B00000 + i);
    // Object i gets the values 0 to 0.25 * i, so object 99 ends with 100 calls and 24.75. Sorted
    // by count, the 80th place goes to object 20 with 21 calls and 5. The setter double writes at
    // +12, inside each object's 16 bytes.
    for (uint32_t call = 0; call <= i; ++call) CallTraced(sub_82FBD948, objects + 16 * i, 0x82F00000, 0.25 * call);
  }
  EXPECT_EQ(log_.Count("QZ7_AIM_BURST"), 0u);
  ManualClock::Advance(10000);
  CallTraced(sub_82FBDBC8, record_, 0x82F0000C, 1.0, 1.0);  // the first call after the burst dumps
  EXPECT_FALSE(AimBurstOn.load());
  EXPECT_TRUE(log_.Contains("QZ7_AIM_BURST end entries=100"));
  std::vector<std::string> entries = DumpedEntries();
  ASSERT_EQ(entries.size(), 80u);
  EXPECT_EQ(entries[0], fmt::format("QZ7_AIM_BURST set_yaw caller=82F00000 object={:08X} vt=82B00063 count=100 "
                                    "last=24.75",
                                    objects + 16 * 99));
  EXPECT_EQ(entries[79], fmt::format("QZ7_AIM_BURST set_yaw caller=82F00000 object={:08X} vt=82B00014 count=21 "
                                     "last=5",
                                     objects + 16 * 20));
  // 1 + 2 + ... + 100 = 5050 calls, plus the one before the burst. Recording never keeps a call
  // from the game's function.
  EXPECT_EQ(FindDouble(kYawSetter)->call_count(), 1u + 5050u);
  // After the dump nothing is recorded until the next burst, which starts empty.
  CallTraced(sub_82FBD948, record_, 0x82F00000);
  log_.Clear();
  StartBurst();
  CallTraced(sub_82FBD970, 0x30000000, 0x82F00004, 1.5);  // unreadable: vtable 0
  CallTraced(sub_82FBD970, 0x30000000, 0x82F00004, -1.0);
  CallTraced(sub_82FBFC70, record_, 0x82F00008, 0.75, -0.5);
  CallTraced(sub_82FBFD28, record_, 0x82F00010, 2.0, 3.0);
  GetYaw(player_.weapons);
  ManualClock::Advance(10000);
  CallTraced(sub_82FBD970, record_, 0x82F00004);
  // One entry for set_pitch, a yaw and a pitch entry for each of the two functions that take both
  // angles, one for the getter and one for its source call make seven. The call that triggers the
  // dump is not among them.
  EXPECT_TRUE(log_.Contains("QZ7_AIM_BURST end entries=7"));
  entries = DumpedEntries();
  ASSERT_EQ(entries.size(), 7u);
  // Two calls with the same label, caller and object share one entry, which keeps the later value.
  // Its count of 2 puts it first, ahead of the entries with 1.
  EXPECT_TRUE(entries[0].ends_with("set_pitch caller=82F00004 object=30000000 vt=00000000 count=2 last=-1"));
  for (const std::string& fragment :
       {fmt::format("sub_82FBFC70_yaw caller=82F00008 object={:08X} vt=00000000 count=1 last=0.75", record_),
        fmt::format("sub_82FBFC70_pitch caller=82F00008 object={:08X} vt=00000000 count=1 last=-0.5", record_),
        fmt::format("sub_82FBFD28_pitch caller=82F00010 object={:08X} vt=00000000 count=1 last=3", record_),
        fmt::format("get_yaw caller=82FC4CCC object={:08X} vt=82AAB3B0 count=1 last=0", player_.weapons),
        fmt::format("source caller=82FC4CCC object={:08X} vt=82AAB3B0 count=1 last=0", player_.weapons)}) {
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const std::string& entry) { return entry.ends_with(fragment); }),
              1)
        << fragment;
  }
}

TEST_F(AimTrace, TheSeatAimLogsItsGuestCallChainOncePerBurst) {
  // Frames at F, F + 0x100 and F + 0x300; each frame's saved LR one frame up, 8 below it.
  constexpr uint32_t kFrame = GuestMemory::kStackTop - 0x1000;
  // The word at a frame's address points to the caller's frame, and a zero link ends the walk. The
  // chain begins with lr itself and adds the saved return address found at each step.
  guest_.WriteU32(kFrame, kFrame + 0x100);
  guest_.WriteU32(kFrame + 0x100 - 8, 0x82000010);
  guest_.WriteU32(kFrame + 0x300 - 8, 0x82000020);
  guest_.WriteU32(kFrame + 0x300, 0);
  const struct {
    uint32_t second_link;
    const char* chain;
  } cases[] = {
      {kFrame + 0x300, "82FBE000 <- 82000010 <- 82000020"},
      {kFrame + 0x100, "82FBE000 <- 82000010"},                        // not above its frame
      {kFrame + 0x100 + 0x10004, "82FBE000 <- 82000010"},              // over 0x10000 forward
      {kFrame + 0x100 + 0x10000, "82FBE000 <- 82000010 <- 00000000"},  // above the stack: unreadable
      {0, "82FBE000 <- 82000010"},
  };
  PPCContext ctx{};
  ctx.r1.u64 = kFrame;
  ctx.r3.u64 = player_.soldier;
  ctx.r4.u64 = record_;
  // The matrix entry checked at the end expects last=3, which agrees with the low byte of this
  // value.
  ctx.r5.u64 = 0x1203;
  ctx.lr = 0x82FBE000;
  for (const auto& c : cases) {
    guest_.WriteU32(kFrame + 0x100, c.second_link);
    log_.Clear();
    // StartBurst takes its deadline from the clock, so this 1 ms gives each case a deadline of its
    // own and with it a new chain line.
    ManualClock::Advance(1);
    StartBurst();  // a burst of its own
    for (int call = 0; call < 2; ++call) {
      PPCContext copy = ctx;
      sub_82FBE8D0(copy, guest_.base());
    }
    EXPECT_EQ(log_.Count("QZ7_AIM_BURST seat_stack"), 1u) << c.chain;
    EXPECT_TRUE(log_.Contains(fmt::format("QZ7_AIM_BURST seat_stack soldier={:08X} matrix={:08X} chain: {}",
                                          player_.soldier, record_, c.chain)))
        << c.chain;
  }
  EXPECT_EQ(FindDouble(0x82FBE8D0)->call_count(), 10u);
  ManualClock::Advance(10000);
  log_.Clear();
  PPCContext copy = ctx;
  sub_82FBE8D0(copy, guest_.base());  // dumps, and logs no chain without a running burst
  EXPECT_FALSE(log_.Contains("QZ7_AIM_BURST seat_stack"));
  // The count of 10 covers the five cases with two calls each: the deadline moved on with each new
  // burst before it was reached, so nothing was dumped in between.
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_AIM_BURST seat_matrix caller=82FBE000 object={:08X} vt=00000000 count=10 last=3", record_)));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_AIM_BURST seat_soldier caller=82FBE000 object={:08X} vt=82AAB0D0 count=10 last=0", player_.soldier)));
}

TEST_F(AimTrace, TheHumansGetterIsSampledEvery200MsPerAxis) {
  // Replaces the scene's pitch getter with one that also returns 0.75 in f1, so the sample can be
  // checked for the value the game's getter gave.
  FindDouble(0x82FF3FB0)->Program([this](PPCContext& ctx, uint8_t* base) {
    for (int i = 0; i < source_calls_; ++i) {
      PPCContext source = ctx;
      sub_830733D8(source, base);
    }
    ctx.f1.f64 = 0.75;
  });
  const auto get_pitch = [&](uint32_t weapon) {
    PPCContext ctx = GetterCall(weapon, 0x82FC5000);
    sub_82FF3FB0(ctx, guest_.base());
  };
  const std::string sampled = fmt::format(
      "QZ7_AIM_SOURCE axis=pitch soldier={:08X} weapons={:08X} weapon={:08X} source={:08X} kind=predicted readable=true "
      "yaw=1 pitch=0.2 returned=0.75 caller=82FC5000",
      player_.soldier, player_.weapons, player_.weapons, record_);
  // Of these three calls only the first is logged: the second falls within 200 ms and the third is
  // for a weapon that is not the human's.
  get_pitch(player_.weapons);
  get_pitch(player_.weapons);
  get_pitch(second_player_.weapons);
  EXPECT_EQ(log_.Count("QZ7_AIM_SOURCE axis=pitch"), 1u);
  EXPECT_TRUE(log_.Contains(sampled));
  GetYaw(player_.weapons, 0x82FC5004);  // the other axis has its own time
  EXPECT_TRUE(log_.Contains("QZ7_AIM_SOURCE axis=yaw"));
  ManualClock::Advance(200);
  // Without a source call inside the getter there is no record to read, so the sample reports
  // kind=other and zero angles but still carries the returned value.
  source_calls_ = 0;
  get_pitch(player_.weapons);
  EXPECT_TRUE(log_.Contains("kind=other readable=false yaw=0 pitch=0 returned=0.75 caller=82FC5000"));
  EXPECT_EQ(Moves(), 0u);
  // At most 2400 samples in the run.
  for (int i = 0; i < 2400; ++i) {
    ManualClock::Advance(200);
    get_pitch(player_.weapons);
  }
  const size_t samples = log_.Count("QZ7_AIM_SOURCE");
  ManualClock::Advance(200);
  get_pitch(player_.weapons);
  EXPECT_EQ(log_.Count("QZ7_AIM_SOURCE"), samples);
  // An upper bound and not an exact number, because tests run earlier in the same process may
  // already have used part of the budget.
  EXPECT_LE(samples, 2400u);
}

TEST_F(AimTrace, ThePerformanceLineCountsTheGetterCallsAndTheMouseTimeEvery5s) {
  FindDouble(kYawSetter)->Program([](PPCContext&, uint8_t*) {
    // The setter stands in for slow mouse work by moving the performance counter, while the manual
    // clock stays put and the 5 s interval does not run out early.
    fixtures::ManualCounter::Advance(fixtures::ManualCounter::kFrequency / 200);  // 5 ms inside the getter
  });
  ManualClock::Advance(5000);
  GetYaw(second_player_.weapons);
  GetYaw(player_.weapons);  // logs the line of the calls before, and empties the counters
  ASSERT_TRUE(log_.Contains("QZ7_AIM_PERF"));
  log_.Clear();
  for (int i = 0; i < 3; ++i) GetYaw(second_player_.weapons);
  for (int i = 0; i < 2; ++i) {
    input::AddMouseMotion(10, 0);
    GetYaw(player_.weapons);
  }
  ASSERT_EQ(Moves(), 2u);
  EXPECT_FALSE(log_.Contains("QZ7_AIM_PERF"));
  ManualClock::Advance(5000);
  ShowLevelHud(true);
  GetYaw(player_.weapons);
  // Six calls are three for the second player and three for the human, one of those without
  // motion. The two moves cost 5 ms each, which gives mouse_ms 10.00. That time is left out of
  // hook_ms, which stays at 0.00.
  EXPECT_TRUE(log_.Contains("QZ7_AIM_PERF calls_5s=6 human_5s=3 hook_ms_5s=0.00 mouse_ms_5s=10.00"));
}

// The turret: the seat aim step of the human's soldier, called by the seat aim function.
class TurretScene : public AimScene {
 protected:
  TurretScene() {
    input::AddMouseMotion(1, 0);
    GetYaw(player_.weapons);  // publishes the human soldier and claims the mouse
    // Clears what the getter call left in the input double, so the pulse list of each test starts
    // empty.
    input::Reset();
  }
  void SeatStep(uint32_t object, uint32_t lr = kSeatAimCaller) {
    PPCContext ctx{};
    ctx.r3.u64 = object;
    ctx.lr = lr;
    sub_82FBDC28(ctx, guest_.base());
  }
  static std::vector<std::pair<float, float>> Pulses() { return input::Pulses(); }
};

TEST_F(TurretScene, MotionBecomesPulsesOnTheHumansSoldier) {
  ASSERT_EQ(HumanSoldier.load(), player_.soldier);
  input::AddMouseMotion(10, 0);
  SeatStep(player_.soldier);
  const float x = static_cast<float>(10 * 0.016 * NativeMouse.turret_horizontal.load());
  // A turret that becomes active first gets a zero pulse, which clears what was sent before, and
  // then the motion. Hence two pulses for one step.
  EXPECT_EQ(Pulses(), (std::vector<std::pair<float, float>>{{0.0f, 0.0f}, {x, 0.0f}}));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TURRET_MOUSE on control=pulse-v5 soldier={:08X}", player_.soldier)));
  EXPECT_TRUE(log_.Contains("QZ7_TURRET_MOUSE control=pulse-v5 dx=10 dy=0 seat_yaw=0.5 seat_pitch=-0.25"));
  // No motion sends nothing; other callers and other objects do nothing.
  SeatStep(player_.soldier);
  input::AddMouseMotion(10, 0);
  SeatStep(player_.soldier, 0x82FBE96C);
  SeatStep(second_player_.soldier);
  EXPECT_EQ(Pulses().size(), 2u);
  // The game's own seat step ran in each of the four calls, including the ones the hook ignored.
  EXPECT_EQ(FindDouble(0x82FBDC28)->call_count(), 4u);
  // Consume answering nothing stops the active turret.
  input::SetConsumeAnswersZero(true);
  SeatStep(player_.soldier);
  EXPECT_EQ(Pulses().back(), (std::pair<float, float>{0.0f, 0.0f}));
  EXPECT_EQ(Pulses().size(), 3u);
}

TEST_F(TurretScene, GatesAndBrokenSoldiersStopThePulse) {
  // Makes the turret active, breaks one condition, steps again with fresh motion and mends the
  // condition, so the next case starts whole. The last pulse returned must be the zero that stops
  // the turret; without it the turret would keep turning.
  const auto active_then = [&](const std::function<void()>& break_it, const std::function<void()>& mend_it) {
    input::Reset();
    input::AddMouseMotion(10, 0);
    SeatStep(player_.soldier);
    break_it();
    input::AddMouseMotion(10, 0);
    SeatStep(player_.soldier);
    mend_it();
    return Pulses();
  };
  const std::pair<float, float> stop{0.0f, 0.0f};
  EXPECT_EQ(active_then([] { DirectMouse.store(false); }, [] { DirectMouse.store(true); }).back(), stop);
  EXPECT_EQ(active_then([] { GameWindowInFront.store(false); }, [] { GameWindowInFront.store(true); }).back(), stop);
  EXPECT_EQ(active_then([&] { ShowLevelHud(false); }, [&] { ShowLevelHud(true); }).back(), stop);
  EXPECT_EQ(active_then([&] { guest_.WriteF32(player_.soldier + 1152, kNaN); },
                        [&] { guest_.WriteF32(player_.soldier + 1152, 0.5f); })
                .back(),
            stop);
  EXPECT_EQ(active_then([&] { guest_.WriteU32(player_.soldier, 0x82000000); },
                        [&] { guest_.WriteU32(player_.soldier, kSoldierVtable); })
                .back(),
            stop);
  // Over the limit of 10, so ComputeTurretPulse refuses the motion although nothing else is
  // broken.
  NativeMouse.turret_horizontal.store(12.0);
  EXPECT_EQ(active_then([] {}, [] {}).back(), stop);
  // NativeMouse outlives the test, so a value within the limits has to stand here again. Tests
  // that check pulse sizes load the sensitivity or set their own.
  NativeMouse.turret_horizontal.store(1.0);
}

TEST_F(TurretScene, EachAxisTakesItsOwnSensitivityAndOnlyTheTurretInversion) {
  const NativeMouseSettings kept = NativeMouse.Load();
  const struct {
    double horizontal, vertical;
    bool turret_invert;
    float x, y;
  } cases[] = {
      {2.0, 0.5, false, 10 * 0.016f * 2.0f, -10 * 0.016f * 0.5f},
      {0.5, 2.0, false, 10 * 0.016f * 0.5f, -10 * 0.016f * 2.0f},
      {2.0, 0.5, true, 10 * 0.016f * 2.0f, 10 * 0.016f * 0.5f},
  };
  for (const auto& c : cases) {
    NativeMouseSettings settings = kept;
    settings.turret_horizontal = c.horizontal;
    settings.turret_vertical = c.vertical;
    settings.turret_invert_y = c.turret_invert;
    settings.invert_y = !c.turret_invert;  // the aim's own inversion never reaches the turret
    // Stores the settings as a whole, so the step never sees one case's sensitivity together with
    // another's inversion. For the first case 10 counts give x = 10 * 0.016 * 2 = 0.32 and y = -10
    // * 0.016 * 0.5 = -0.08.
    NativeMouse.Store(settings);
    input::AddMouseMotion(10, 10);
    SeatStep(player_.soldier);
    ASSERT_FALSE(Pulses().empty());
    EXPECT_FLOAT_EQ(Pulses().back().first, c.x) << c.horizontal << " " << c.turret_invert;
    EXPECT_FLOAT_EQ(Pulses().back().second, c.y) << c.vertical << " " << c.turret_invert;
  }
  NativeMouse.Store(kept);
}

TEST_F(TurretScene, MotionGatheredWhileTheLevelHudIsCoveredNeverSteersLater) {
  input::AddMouseMotion(10, 0);
  SeatStep(player_.soldier);
  ShowLevelHud(false);
  // Enough motion for a full pulse of 1. The covered step has to throw it away and send a stop, or
  // the turret would jump when the HUD returns.
  input::AddMouseMotion(5000, 0);
  SeatStep(player_.soldier);
  EXPECT_EQ(Pulses().back(), (std::pair<float, float>{0.0f, 0.0f}));
  ShowLevelHud(true);
  SeatStep(player_.soldier);
  EXPECT_EQ(Pulses().back(), (std::pair<float, float>{0.0f, 0.0f})) << "only the new turret's clear";
  input::AddMouseMotion(10, 0);
  SeatStep(player_.soldier);
  EXPECT_FLOAT_EQ(Pulses().back().first, static_cast<float>(10 * 0.016 * NativeMouse.turret_horizontal.load()));
}

TEST_F(TurretScene, StickReadsRunInsideTheScopeOfTheirCallerAndAreTraced) {
  const uint32_t input_record = objects_.Allocate(16);
  // The reader's record holds signed 16-bit values: 0x1234 at +12 is logged as rx=4660, and 0xFFFE
  // at +14 as ry=-2.
  guest_.WriteU16(input_record + 12, 0x1234);
  guest_.WriteU16(input_record + 14, 0xFFFE);
  // The double overwrites r4 and lr as a real call may, so the hook must keep the record's address
  // and the caller from before the call to log them correctly.
  FindDouble(0x83A568F0)->Program([](PPCContext& ctx, uint8_t*) {
    ctx.r3.u64 = 7;
    ctx.r4.u64 = 0;
    ctx.lr = 0;
  });
  PPCContext ctx{};
  ctx.r3.u64 = 0;
  ctx.r4.u64 = input_record;
  ctx.lr = 0x82F86ABC;
  sub_83A568F0(ctx, guest_.base());
  ASSERT_EQ(input::ScopeCalls().size(), 2u);
  EXPECT_EQ(input::ScopeCalls()[0].first, 0x82F86ABCu);
  // The second scope call hands back what the first returned, which restores the scope that was in
  // force before this read.
  EXPECT_EQ(input::ScopeCalls()[1].first, input::ScopeCalls()[0].second);
  EXPECT_TRUE(log_.Contains("QZ7_TURRET_INPUT caller=82F86ABC user=0 calls=1 nonzero=1 rx=4660 ry=-2 result=7 "
                            "sink=analog"));
  EXPECT_EQ(FindDouble(0x83A568F0)->call_count(), 1u);
}

// Alone in its process: the budget of the "on" line is the process's.
using TurretBudget = TurretScene;

TEST_F(TurretBudget, TheOnLineStopsAfter64WhileThePulsesGoOn) {
  // The zero answer stops the turret, so the next motion counts as a new start and asks for the
  // "on" line again.
  const auto steer_then_stop = [&] {
    input::AddMouseMotion(10, 0);
    SeatStep(player_.soldier);
    input::SetConsumeAnswersZero(true);
    SeatStep(player_.soldier);
    input::SetConsumeAnswersZero(false);
  };
  for (int i = 0; i < 64; ++i) steer_then_stop();
  EXPECT_EQ(log_.Count("QZ7_TURRET_MOUSE on "), 64u);
  const size_t pulses = Pulses().size();
  steer_then_stop();
  EXPECT_EQ(log_.Count("QZ7_TURRET_MOUSE on "), 64u);
  EXPECT_EQ(Pulses().size(), pulses + 3);  // a new turret's clear, the motion, the stop
}

// Run with QZ7_NATIVE_MOUSE and a QZ7_MOUSE_SETTINGS file that asks for the inverted aim,
// without QZ7_MOUSE_INVERT_Y: the poller's first pass takes the file, and a mouse moved
// down turns the aim up.
class AimFromSettingsFile : public AimScene {
 protected:
  static void SetUpTestSuite() {
    const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_MOUSE_SETTINGS", 32768);
    ASSERT_TRUE(path.has_value());
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the poller can open it.
    std::ofstream(std::filesystem::path(*path), std::ios::binary) << R"({"radians_per_count": 0.002, "invert_y": true})";
    // Only the thread NativeMouseStart creates is held; new threads run freely again before it is
    // released.
    fixtures::FakeThreads::HoldNew(true);
    NativeMouseStart();
    fixtures::FakeThreads::HoldNew(false);
    fixtures::FakeThreads::Release("QZ7_NATIVE_MOUSE");
    // The poller's first sleep follows its first pass, so waiting for it ensures that the settings
    // from the file are in force when the test starts.
    ASSERT_TRUE(fixtures::FakeSleep::AwaitStarted("QZ7_NATIVE_MOUSE", 1));
  }
};

TEST_F(AimFromSettingsFile, InvertYOfTheFileFlipsThePitchTheSetterWrites) {
  input::AddMouseMotion(0, 50);
  GetYaw(player_.weapons);
  ASSERT_EQ(FindDouble(kPitchSetter)->call_count(), 1u);
  // 50 counts down at 0.002 radians add 0.1 to the pitch of 0.2. Without the inversion the setter
  // would get 0.1 instead of 0.3.
  EXPECT_FLOAT_EQ(static_cast<float>(FindDouble(kPitchSetter)->calls()[0].f1.f64), 0.2f + 0.1f);
  EXPECT_FLOAT_EQ(guest_.ReadF32(record_ + 16), 0.2f + 0.1f);
}

// Without QZ7_AIM_SOURCE_TRACE: nothing is timed.
using AimUntimed = AimScene;

// The line and its call counts still appear after 5 s, but the two time fields are left out
// instead of being logged as zero.
TEST_F(AimUntimed, ThePerformanceLineLeavesOutTheTimesItDidNotTake) {
  ManualClock::Advance(5000);
  ShowLevelHud(true);
  GetYaw(player_.weapons);
  ASSERT_EQ(log_.Count("QZ7_AIM_PERF"), 1u);
  EXPECT_TRUE(log_.Contains("QZ7_AIM_PERF calls_5s="));
  EXPECT_FALSE(log_.Contains("_ms_5s"));
}

using MissingEntriesScene = AimScene;

TEST_F(MissingEntriesScene, TheGameAimsAndSteersWithItsOwnInput) {
  GetYaw(player_.weapons);
  EXPECT_EQ(Moves(), 0u);
  // The soldier is still looked up and published without the bridge; only the move is left to the
  // game.
  EXPECT_EQ(HumanSoldier.load(), player_.soldier);
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE bridge=missing: stick fallback"));
  PPCContext seat{};
  seat.r3.u64 = player_.soldier;
  seat.lr = kSeatAimCaller;
  sub_82FBDC28(seat, guest_.base());
  EXPECT_TRUE(input::Pulses().empty());
  EXPECT_FALSE(log_.Contains("QZ7_TURRET_MOUSE"));
  EXPECT_EQ(FindDouble(0x82FBDC28)->call_count(), 1u);
}

TEST(MissingEntries, WithoutTheRuntimesEntriesTheGameKeepsItsOwnInput) {
  EXPECT_EQ(RuntimeMouseEntries().consume, nullptr);
  EXPECT_EQ(RuntimeMouseEntries().stick_poll_scope, nullptr);
  GuestMemory guest;
  PPCContext ctx{};
  FindDouble(0x83A568F0)->Program();
  // With no scope entry to call, the hook has to test for null and pass the read straight to the
  // game's reader.
  sub_83A568F0(ctx, guest.base());
  EXPECT_EQ(FindDouble(0x83A568F0)->call_count(), 1u);
  EXPECT_TRUE(input::ScopeCalls().empty());
  // This test has no fixture to clean up after it, so it resets the double itself.
  FindDouble(0x83A568F0)->Reset();
}

}  // namespace
