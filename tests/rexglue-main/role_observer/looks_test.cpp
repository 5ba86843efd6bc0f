#include <gtest/gtest.h>
#include <rex/translated.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "overlapping_calls.h"
#include "role_observer/role_observer.h"

// The look getters with the role flipped. Suites by process: LooksOff without switches,
// LooksSwap with QZ7_SKIN_SWAP and QZ7_SKIN_BRAVO, LooksBravo with QZ7_SKIN_BRAVO.

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kObject = 0x40001000;
constexpr uint32_t kReadOnlyObject = 0x40010000;

struct Getter {
  const char* label;
  GuestFunction hook;
  uint32_t address;
};
const Getter kSkin{"skin", sub_832EC0D8, 0x832EC0D8};
const Getter kGetters[] = {kSkin,
                           {"mask", sub_832F34A0, 0x832F34A0},
                           {"outfit", sub_832F43C0, 0x832F43C0},
                           {"tattoo", sub_832F35C8, 0x832F35C8}};

// Each getter (a double) records the role word it sees and answers 0x5EE.
class Looks : public testing::Test {
 protected:
  Looks() {
    guest_.Commit(0x40000000, 0x10000);
    guest_.Commit(kReadOnlyObject, 0x1000);
    for (const Getter& getter : kGetters) {
      FindDouble(getter.address)->Program([this](PPCContext& ctx, uint8_t*) {
        seen_.push_back(ctx.r3.u32 >= 0x50000000 ? 0xFFFFFFFF : guest_.ReadU32(ctx.r3.u32 + 4));
        ctx.r3.u64 = 0x5EE;
      });
    }
  }
  ~Looks() override {
    for (const Getter& getter : kGetters) FindDouble(getter.address)->Reset();
    BravoMode.store(0);
  }

  // The roles the getter saw in one call, and the word afterwards.
  std::pair<std::vector<uint32_t>, uint32_t> Ask(const Getter& getter, uint32_t role, uint32_t object = kObject) {
    seen_.clear();
    const bool writable = object >= 0x40000000 && object < 0x40010000;
    if (writable) guest_.WriteU32(object + 4, role);
    PPCContext ctx{};
    ctx.r3.u64 = object;
    ctx.lr = 0x83100000;
    getter.hook(ctx, guest_.base());
    EXPECT_EQ(ctx.r3.u64, 0x5EEu);
    return {seen_, writable || object == kReadOnlyObject ? guest_.ReadU32(object + 4) : 0};
  }
  using Seen = std::pair<std::vector<uint32_t>, uint32_t>;

  GuestMemory guest_;
  LogCapture log_;
  std::vector<uint32_t> seen_;
};

class LooksOff : public Looks {};
class LooksSwap : public Looks {};
class LooksBravo : public Looks {};

TEST_F(LooksOff, GettersRunUnchangedAndUntraced) {
  BravoMode.store(1);
  for (const Getter& getter : kGetters) EXPECT_EQ(Ask(getter, 0), Seen({0}, 0)) << getter.label;
  EXPECT_EQ(log_.Count("QZ7_SKIN"), 0u);
}

TEST_F(LooksSwap, EveryGetterSeesTheOtherRoleOnceAndTheWordIsRestored) {
  for (const uint8_t bravo : {0, 1}) {
    BravoMode.store(bravo);
    for (const Getter& getter : kGetters) {
      EXPECT_EQ(Ask(getter, 0), Seen({1}, 0)) << getter.label;  // no double flip in Bravo mode
      EXPECT_EQ(Ask(getter, 1), Seen({0}, 1)) << getter.label;
      EXPECT_EQ(Ask(getter, 2), Seen({2}, 2)) << getter.label;
    }
  }
}

// A getter of the object on another thread while this one's flip lasts sees it flipped
// too, and the word is the role again once both are done, whichever ends first.
TEST_F(LooksSwap, TwoThreadsInGettersOfOneObjectLeaveItsRoleAsItWas) {
  guest_.WriteU32(kObject + 4, 1);
  std::vector<uint32_t> roles;
  const auto ask = [this] {
    PPCContext ctx{};
    ctx.r3.u64 = kObject;
    sub_832EC0D8(ctx, guest_.base());
  };
  OverlappingCalls getters(kSkin.address, ask, [&] { roles.push_back(guest_.ReadU32(kObject + 4)); });
  ask();
  EXPECT_EQ(guest_.ReadU32(kObject + 4), 0u) << "still flipped: the other getter runs";
  getters.FinishSecond();
  EXPECT_EQ(roles, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(guest_.ReadU32(kObject + 4), 1u);
}

// Getters of one object on many threads at once, entering and leaving its flip all the
// time: each sees the flipped role from its start to its end, and the word is the role
// again once all are done.
TEST_F(LooksSwap, ManyThreadsEnteringAndLeavingOneFlipEachSeeItFlippedThroughout) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kRounds = 20000;
  guest_.WriteU32(kObject + 4, 1);
  std::atomic<uint32_t> unflipped{0};
  FindDouble(kSkin.address)
      ->Program(
          [this, &unflipped](PPCContext& ctx, uint8_t*) {
            if (guest_.ReadU32(kObject + 4) != 0) unflipped.fetch_add(1);
            std::this_thread::yield();
            if (guest_.ReadU32(kObject + 4) != 0) unflipped.fetch_add(1);
            ctx.r3.u64 = 0x5EE;
          },
          rex::translated::TranslatedDouble::Recording::kCountOnly);
  fixtures::RunOnThreadsAtOnce(kThreads, [this](uint32_t) {
    for (uint32_t round = 0; round < kRounds; ++round) {
      PPCContext ctx{};
      ctx.r3.u64 = kObject;
      sub_832EC0D8(ctx, guest_.base());
    }
  });
  EXPECT_EQ(FindDouble(kSkin.address)->call_count(), uint64_t{kThreads} * kRounds);
  EXPECT_EQ(unflipped.load(), 0u);
  EXPECT_EQ(guest_.ReadU32(kObject + 4), 1u);
}

TEST_F(LooksSwap, AGetterThatThrowsStillPutsTheRoleBack) {
  FindDouble(kSkin.address)->Program([](PPCContext&, uint8_t*) { throw std::runtime_error("getter failed"); });
  guest_.WriteU32(kObject + 4, 1);
  PPCContext ctx{};
  ctx.r3.u64 = kObject;
  EXPECT_THROW(sub_832EC0D8(ctx, guest_.base()), std::runtime_error);
  EXPECT_EQ(guest_.ReadU32(kObject + 4), 1u);
  EXPECT_EQ(Ask(kGetters[1], 1), Seen({0}, 1)) << "the object's next getter flips it again";
}

TEST_F(LooksSwap, UnreadableOrUnwritableRoleWordsAreLeftAlone) {
  EXPECT_EQ(Ask(kSkin, 0, 0x50000000).first, std::vector<uint32_t>{0xFFFFFFFF});
  guest_.WriteU32(kReadOnlyObject + 4, 1);
  guest_.Protect(kReadOnlyObject, 0x1000, PageAccess::kReadOnly);
  EXPECT_EQ(Ask(kSkin, 1, kReadOnlyObject), Seen({1}, 1));
}

TEST_F(LooksSwap, EachLabelAndObjectIsTracedOnce) {
  constexpr uint32_t kTraced = 0x40002000;  // no earlier test asked for it
  Ask(kGetters[1], 1, kTraced);
  Ask(kGetters[1], 0, kTraced);
  Ask(kSkin, 1, kTraced);
  Ask(kSkin, 1, 0x50001000);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                              "QZ7_SKIN mask object=40002000 role=1 swap=true lr=83100000",
                              "QZ7_SKIN skin object=40002000 role=1 swap=true lr=83100000",
                              "QZ7_SKIN skin object=50001000 role=4294967295 swap=true lr=83100000",
                          }));
}

TEST_F(LooksBravo, OnlyTheSkinOfRoleZeroIsFlippedAndOnlyInBravoMode) {
  BravoMode.store(1);
  EXPECT_EQ(Ask(kSkin, 0), Seen({1}, 0));
  EXPECT_EQ(Ask(kSkin, 1), Seen({1}, 1));
  for (const Getter& getter : kGetters) {
    if (getter.hook != kSkin.hook) {
      EXPECT_EQ(Ask(getter, 0), Seen({0}, 0)) << getter.label;
    }
  }
  BravoMode.store(0);
  EXPECT_EQ(Ask(kSkin, 0), Seen({0}, 0));
  EXPECT_EQ(log_.Count("QZ7_SKIN"), 0u);  // no trace without QZ7_SKIN_SWAP or QZ7_ROLE_TRACE
}

}  // namespace
