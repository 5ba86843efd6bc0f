#include "toolkit/thread_sampler.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

// The sampler's walk over a thread whose frame is found through its frame register: with
// the register on the thread's own stack it goes on to the callers; pointing into a page
// given back or onto another thread's stack, the walk ends at that frame instead of
// reading there.

extern "C" void qz7_spin_with_frame(uint64_t frame, const std::atomic<int>* stop, std::atomic<int>* spinning);

// Pushes rbp and makes it the frame register (unwind information says so); then, when
// `frame` (rcx) is not 0, puts it in rbp, tells it spins (r8) and spins until `stop`
// (rdx) is set; then takes its frame back from rsp and returns.
asm(R"(
  .text
  .p2align 4
  .globl qz7_spin_with_frame
  .def qz7_spin_with_frame; .scl 2; .type 32; .endef
  .seh_proc qz7_spin_with_frame
qz7_spin_with_frame:
  pushq %rbp
  .seh_pushreg %rbp
  movq %rsp, %rbp
  .seh_setframe %rbp, 0
  .seh_endprologue
  testq %rcx, %rcx
  jz 1f
  movq %rcx, %rbp
1:
  movl $1, (%r8)
2:
  pause
  cmpl $0, (%rdx)
  je 2b
  movq %rsp, %rbp
  popq %rbp
  ret
  .seh_endproc
)");

namespace {

constexpr uint64_t kOwnFrame = 0;

// The depth of one sample of a thread spinning with `frame` in its frame register.
uint32_t SampledDepth(uint64_t frame) {
  std::atomic<int> stop{0};
  std::atomic<int> spinning{0};
  std::atomic<DWORD> id{0};
  std::thread spinner([&] {
    id.store(GetCurrentThreadId());
    qz7_spin_with_frame(frame, &stop, &spinning);
  });
  while (spinning.load() == 0) std::this_thread::yield();
  HANDLE thread = OpenThread(kSampledThreadAccess, FALSE, id.load());
  SampledStack stack;
  const SampleResult result = ThreadSampler().Sample(thread, kMaxSampledFrames, stack);
  CloseHandle(thread);
  stop.store(1);
  spinner.join();
  EXPECT_EQ(result, SampleResult::kSampled);
  return stack.depth;
}

TEST(ThreadSampler, AFrameRegisterOutsideTheThreadsStackEndsTheWalkAtItsFrame) {
  EXPECT_GT(SampledDepth(kOwnFrame), 1u) << "a frame on the thread's stack is unwound";

  void* given_back = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(given_back, nullptr);
  ASSERT_TRUE(VirtualFree(given_back, 0x10000, MEM_DECOMMIT));
  EXPECT_EQ(SampledDepth(reinterpret_cast<uint64_t>(given_back) + 0x8000), 1u) << "a frame in a page given back";
  VirtualFree(given_back, 0, MEM_RELEASE);

  uint64_t other_stack[64] = {};
  EXPECT_EQ(SampledDepth(reinterpret_cast<uint64_t>(&other_stack[32])), 1u) << "a frame on another thread's stack";
}

}  // namespace
