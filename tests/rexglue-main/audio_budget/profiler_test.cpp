/*
 * Runs real threads inside the function at guest address 0x838A6780 and checks what the sampling
 * profiler records about them. A test gives that function's double a program, calls sub_838A6780
 * on its own threads, ticks RunVoiceProfiler and parses the text file it writes. The profile file,
 * the slots and the double belong to the whole process, so sample totals carry over between tests
 * and are compared with earlier ones. The last test instead lets the module's own thread do the
 * ticking and steps it through FakeSleep.
 */
#include <gtest/gtest.h>
#include <rex/audio.h>
#include <rex/translated.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_budget/audio_budget.h"
#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"

// The process runs with QZ7_AUDIO_SAMPLE_TRACE=1 and QZ7_AUDIO_PROFILE_DIR=kFolder. The
// module's profiler thread is refused; the test runs the sampling loop itself, on real
// threads and a real timer, and the profile is written when it moves the manual clock on
// by five seconds.

namespace {

using fixtures::GuestMemory;
using fixtures::ManualClock;
using rex::translated::FindDouble;

constexpr char kFolder[] = "qz7_voice_profiles";

// Set by the first test and not cleared again, so a later call of SpinInVoiceWorker in the same
// process would return at once.
std::atomic<bool> stop_spinning{false};

// Must stay out of line: the test looks for samples at this function's own address, and an inlined
// loop would run at an offset inside the calling lambda.
__attribute__((noinline)) void SpinInVoiceWorker() {
  while (!stop_spinning.load(std::memory_order_relaxed)) {
  }
}

// Keeps a thread busy after its worker call has returned, so it would give samples if the profiler
// still counted it.
__attribute__((noinline)) void SpinOutsideTheWorker(std::chrono::milliseconds how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Subtracting the executable's load address gives an offset that can be compared with the "main"
// lines, wherever the program was loaded.
uint64_t OffsetInThisProgram(const void* function) {
  return reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
}

std::string ProfilePath() {
  return std::string(kFolder) + "/voice-profile-" + std::to_string(GetCurrentProcessId()) + ".txt";
}

// A missing file reads as an empty string, which ParseProfile turns into zero samples.
std::string ReadProfile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Profile {
  uint64_t samples = 0;
  // main offsets with counts
  std::vector<std::pair<uint64_t, uint32_t>> main;
};

Profile ParseProfile(const std::string& text) {
  Profile profile;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long samples = 0, other = 0, ticks = 0, offset = 0;
    unsigned count = 0;
    // Only a line with all three numbers counts as the header. A line "main 1a40 12" fails here
    // and gives offset 0x1a40 with count 12 below; other lines are skipped.
    if (std::sscanf(line.c_str(), "# samples %llu other %llu ticks %llu", &samples, &other, &ticks) == 3) {
      profile.samples = samples;
    } else if (std::sscanf(line.c_str(), "main %llx %u", &offset, &count) == 2) {
      profile.main.emplace_back(offset, count);
    }
  }
  return profile;
}

// Samples for `ticks` timer ticks, then writes the profile and reads it back.
Profile SampleAndWrite(uint64_t ticks) {
  EXPECT_TRUE(RunVoiceProfiler(ticks));
  ManualClock::Advance(5000);
  // The clock moved after the first run had ended, so one more tick is needed to notice it and
  // write the file.
  EXPECT_TRUE(RunVoiceProfiler(1));
  return ParseProfile(ReadProfile(ProfilePath()));
}

bool HasMainSampleIn(const Profile& profile, uint64_t begin, uint64_t end) {
  for (const auto& [offset, count] : profile.main) {
    if (offset >= begin && offset < end) return true;
  }
  return false;
}

class VoiceProfiler : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateDirectoryA(kFolder, nullptr);
    rex::audio::diagnostic::standin::SetEnabled(true);
    // Must come before the first traced worker call, because that call is what starts the thread.
    fixtures::FakeThreads::Refuse("QZ7_VOICE_PROFILER", true);
  }

  GuestMemory guest_;
};

TEST_F(VoiceProfiler, SpinningWorkerIsNamedByModuleAndOffsetAndLeavingItStopsItsSamples) {
  std::atomic<bool> inside{false};
  std::atomic<bool> outside{false};
  std::atomic<bool> done{false};
  // The flag is raised from within the worker call, so once the test sees it, the thread is known
  // to be inside.
  FindDouble(0x838A6780)->Program([&](PPCContext&, uint8_t*) {
    inside.store(true);
    SpinInVoiceWorker();
  });
  std::thread worker([&] {
    PPCContext ctx{};
    sub_838A6780(ctx, guest_.base());
    outside.store(true);
    while (!done.load()) SpinOutsideTheWorker(std::chrono::milliseconds(1));
  });
  while (!inside.load()) std::this_thread::yield();
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_VOICE_PROFILER"), 0u) << "the module's thread was refused";
  const uint64_t spin = OffsetInThisProgram(reinterpret_cast<const void*>(&SpinInVoiceWorker));
  const Profile spinning = SampleAndWrite(300);
  // The window is 256 bytes from the function's start: with spin at 0x1a40, offsets 0x1a40 to
  // 0x1b3f are accepted.
  EXPECT_TRUE(HasMainSampleIn(spinning, spin, spin + 0x100)) << ReadProfile(ProfilePath());
  // Ends the worker call. Sampling resumes only once the thread reports that it is outside, or
  // late samples from the spin would raise the second total.
  stop_spinning.store(true);
  while (!outside.load()) std::this_thread::yield();
  const Profile left = SampleAndWrite(300);
  done.store(true);
  worker.join();
  // The header's total keeps growing from one profile to the next, so equal totals mean the second
  // round added nothing.
  EXPECT_EQ(left.samples, spinning.samples) << "a thread outside the worker is not sampled";
  const std::string started =
      ReadProfile(std::string(kFolder) + "/voice-profile-started-" + std::to_string(GetCurrentProcessId()) + ".txt");
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(started.rfind("timer ", 0), 0u) << started;
  // The program refers to this test's local flags, so it must not be called after the test
  // returns.
  FindDouble(0x838A6780)->Reset();
}

// Sampling threads that are inside the loader or the heap must not deadlock.
TEST_F(VoiceProfiler, WorkersInTheLoaderAndTheHeapAreSampledWithoutDeadlock) {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  FindDouble(0x838A6780)->Program([&](PPCContext&, uint8_t*) {
    // The first thread gets 0 back and keeps entering the loader; the second gets 1 and keeps
    // entering the heap. A sampler that waited for a lock held by a stopped thread would hang this
    // test, not fail it.
    if (running.fetch_add(1) == 0) {
      while (!stop.load()) FreeLibrary(LoadLibraryW(L"version.dll"));
    } else {
      while (!stop.load()) std::free(std::malloc(64 + running.load() % 512));
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      PPCContext ctx{};
      sub_838A6780(ctx, guest_.base());
    });
  }
  while (running.load() < 2) std::this_thread::yield();
  // Earlier tests may have left a profile with samples in it, so the new total is compared with
  // that one, or with zero if there is no file.
  const uint64_t before = ParseProfile(ReadProfile(ProfilePath())).samples;
  const Profile profile = SampleAndWrite(500);
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  EXPECT_GT(profile.samples, before);
  FindDouble(0x838A6780)->Reset();
}

TEST_F(VoiceProfiler, SeventeenthWorkerThreadGetsNoSlot) {
  FindDouble(0x838A6780)->Program();
  constexpr int kThreads = 17;
  std::atomic<int> called{0};
  std::atomic<bool> release{false};  // not a std::latch: its wait can hang under Wine
  // Each thread writes only its own element, and does so before raising called, so the test can
  // read the ids without a lock.
  std::vector<uint32_t> ids(kThreads);
  std::vector<std::thread> threads;
  // One after another, each kept alive so that no thread identifier comes back.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = GetCurrentThreadId();
      PPCContext ctx{};
      sub_838A6780(ctx, guest_.base());
      called.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
    while (called.load() < i + 1) std::this_thread::yield();
  }
  std::set<uint32_t> slotted;
  // The slots are copied while all the threads are still alive, so the ids in them still belong to
  // these threads.
  for (const VoiceProfilerSlot& slot : VoiceProfilerSlots) slotted.insert(slot.thread_id.load());
  release.store(true);
  for (std::thread& thread : threads) thread.join();
  // A set drops duplicates, so a full-sized set without 0 means that each slot is taken, and by a
  // different thread. The thread that called last must then be missing.
  EXPECT_EQ(slotted.size(), kVoiceProfilerSlots);
  EXPECT_EQ(slotted.count(0), 0u);
  EXPECT_EQ(slotted.count(ids[kThreads - 1]), 0u);
  FindDouble(0x838A6780)->Reset();
}

// In a process of its own, with the module's profiler thread allowed: a traced voice
// worker call starts it, it ticks at the test's pace through the thread seam, and the
// program ends after its last test.
TEST(VoiceProfilerThread, StartsOnceAndTicksThroughTheSeam) {
  GuestMemory guest;
  CreateDirectoryA(kFolder, nullptr);
  rex::audio::diagnostic::standin::SetEnabled(true);
  FindDouble(0x838A6780)->Program();
  // The second call finds the profiler already started and must not start another.
  for (int call = 0; call < 2; ++call) {
    PPCContext ctx{};
    sub_838A6780(ctx, guest.base());
  }
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_VOICE_PROFILER"), 1u);
  ASSERT_TRUE(fixtures::FakeSleep::AwaitStarted("QZ7_VOICE_PROFILER", 1)) << "the thread waits at the seam";
  // The clock moves while the thread is held in its first wait, so the profile is already due when
  // the ticks are let through.
  ManualClock::Advance(5000);
  fixtures::FakeSleep::Allow("QZ7_VOICE_PROFILER", 2);
  // A third wait begins only after the two allowed ticks have done their work, so the file can be
  // read without a race.
  ASSERT_TRUE(fixtures::FakeSleep::AwaitStarted("QZ7_VOICE_PROFILER", 3));
  // Both worker calls returned before the first tick, which is why two ticks give no samples.
  EXPECT_EQ(ReadProfile(ProfilePath()).rfind("# samples 0 other 0 ticks 2\n", 0), 0u) << ReadProfile(ProfilePath());
  FindDouble(0x838A6780)->Reset();
}

}  // namespace
