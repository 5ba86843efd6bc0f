// One sample of another thread (suspend, read the context, walk up to 24 frames of its
// stack, resume): a thread spinning in this program and one waiting in Sleep. Prints the
// time per sample (fastest, median, 99th percentile, slowest) and the frames walked.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "toolkit/thread_sampler.h"

namespace {

constexpr int kSamples = 2000;

std::atomic<bool> stop{false};

__attribute__((noinline)) void Spin() {
  while (!stop.load(std::memory_order_relaxed)) {
  }
}

void Report(const char* what, DWORD id) {
  HANDLE thread = OpenThread(kSampledThreadAccess, FALSE, id);
  if (thread == nullptr) return;
  ThreadSampler sampler;
  SampledStack stack;
  std::vector<double> milliseconds;
  uint64_t frames = 0;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sampler.Sample(thread, kMaxSampledFrames, stack);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    milliseconds.push_back(elapsed.count());
    frames += stack.depth;
  }
  CloseHandle(thread);
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("%-28s %7.3f / %7.3f / %7.3f / %7.3f ms per sample, %.1f frames\n", what, milliseconds.front(),
              milliseconds[kSamples / 2], milliseconds[kSamples * 99 / 100], milliseconds.back(),
              static_cast<double>(frames) / kSamples);
}

}  // namespace

int main() {
  std::atomic<DWORD> spinning{0};
  std::atomic<DWORD> sleeping{0};
  std::thread spinner([&] {
    spinning.store(GetCurrentThreadId());
    Spin();
  });
  std::thread sleeper([&] {
    sleeping.store(GetCurrentThreadId());
    while (!stop.load()) Sleep(1);
  });
  while (spinning.load() == 0 || sleeping.load() == 0) std::this_thread::yield();
  std::printf("%-28s fastest / median / 99%% / slowest\n", "");
  Report("spinning thread", spinning.load());
  Report("thread in Sleep", sleeping.load());
  stop.store(true);
  spinner.join();
  sleeper.join();
  return 0;
}
