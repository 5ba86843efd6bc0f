#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "toolkit/cold_call.h"
#include "toolkit/thread_slot.h"

namespace {

// TLS slots taken until TlsAlloc hands out an index at or above `first_wanted` (or none
// is left); given back at the end of the test.
class TakenSlots {
 public:
  explicit TakenSlots(DWORD first_wanted) {
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
      taken_.push_back(index);
      if (index + 1 >= first_wanted) break;
    }
  }
  ~TakenSlots() {
    for (const DWORD index : taken_) TlsFree(index);
  }
  DWORD last() const { return taken_.empty() ? TLS_OUT_OF_INDEXES : taken_.back(); }

 private:
  std::vector<DWORD> taken_;
};

// Past the thread block's 64 slots, in its expansion array, which a fresh thread does not
// have until it first stores there.
TEST(ThreadWords, ASlotPastTheThreadBlockHoldsEachThreadsOwnValue) {
  const TakenSlots below(64);
  ASSERT_GE(below.last(), 63u);
  const qz7::ThreadWord word;
  ASSERT_TRUE(word.Usable());
  int mine = 0;
  int theirs = 0;
  word.Set(&mine);
  std::thread([&] {
    EXPECT_EQ(word.Get(), nullptr);
    ASSERT_NE(word.Place(), nullptr);
    word.Set(&theirs);
    EXPECT_EQ(word.Get(), &theirs);
  }).join();
  EXPECT_EQ(word.Get(), &mine);
  EXPECT_EQ(*word.Place(), &mine);
}

TEST(ThreadWords, WithoutAFreeSlotAWordHoldsNothing) {
  const TakenSlots all(~0u);
  const qz7::ThreadWord word;
  EXPECT_FALSE(word.Usable());
  int value = 0;
  word.Set(&value);
  EXPECT_EQ(word.Get(), nullptr);
  EXPECT_EQ(word.Place(), nullptr);
}

// Changes every register a callee may change, so the trampoline must have saved them.
uint64_t ChangeEveryVolatileRegister(uint64_t first, uint64_t second) noexcept {
  asm volatile(
      "xorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\txorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\t"
      "xorl %%r10d, %%r10d\n\txorl %%r11d, %%r11d\n\tpxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5" ::
          : "rcx", "rdx", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
  return first * 16 + second;
}

TEST(ColdCalls, TheCalleeGetsItsArgumentsAndTheCallerKeepsEveryOtherRegister) {
  const qz7::ColdFunction function = &ChangeEveryVolatileRegister;
  uint64_t after[13] = {};  // rax, rcx, rdx, r8 to r11, xmm0 to xmm5 (low halves)
  asm volatile(
      "movq $1, %%rcx\n\tmovq $2, %%rdx\n\tmovq $3, %%r8\n\tmovq $4, %%r9\n\tmovq $5, %%r10\n\t"
      "movq $6, %%r11\n\tmovq $7, %%rax\n\tmovq %%rax, %%xmm0\n\tmovq $8, %%rax\n\tmovq %%rax, %%xmm1\n\t"
      "movq $9, %%rax\n\tmovq %%rax, %%xmm2\n\tmovq $10, %%rax\n\tmovq %%rax, %%xmm3\n\t"
      "movq $11, %%rax\n\tmovq %%rax, %%xmm4\n\tmovq $12, %%rax\n\tmovq %%rax, %%xmm5\n\t"
      "movq %[function], %%rax\n\tcall qz7_cold_call\n\t"
      "movq %%rax, 0(%[after])\n\tmovq %%rcx, 8(%[after])\n\tmovq %%rdx, 16(%[after])\n\t"
      "movq %%r8, 24(%[after])\n\tmovq %%r9, 32(%[after])\n\tmovq %%r10, 40(%[after])\n\t"
      "movq %%r11, 48(%[after])\n\tmovq %%xmm0, 56(%[after])\n\tmovq %%xmm1, 64(%[after])\n\t"
      "movq %%xmm2, 72(%[after])\n\tmovq %%xmm3, 80(%[after])\n\tmovq %%xmm4, 88(%[after])\n\t"
      "movq %%xmm5, 96(%[after])"
      :
      : [after] "r"(after), [function] "m"(function)
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory",
        "cc");
  EXPECT_EQ(after[0], 0x12u);
  for (uint64_t i = 1; i < 13; ++i) EXPECT_EQ(after[i], i) << "register " << i;
}

}  // namespace
